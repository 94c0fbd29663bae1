#pragma once
// The five restore parameters: the lines that offer them to the backup client, and the reading
// of the chosen values into the restore fields of the module's settings.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "isp_vmmanager/platform/curlapi.h"

namespace restore_parameters {

// The restore types a backup client can choose (the value of conf::restore_type; -1 when the
// chosen value is not one of them).
enum RestoreType : int32_t {
    kDeleteAndCreate = 1,  // the machine is deleted and created again from the metadata
    kDisksOnly = 2,        // the machine stays; its disks are written back
    kNewMachine = 3,       // a new machine beside the old one, with addresses of its own
};

// Answers whether the parameter name was given with a non-empty value, and the value.
using Lookup = std::function<bool(const std::string& name, std::string& value)>;

// The five lines (each ending in a line feed) that list the parameters, with the storages of
// this host's node as the choices of the target storage, in the order given.
std::string listing(const std::vector<std::pair<uint64_t, std::string>>& storages);

// Reads the chosen values through find into the restore fields of settings and logs what it
// finds wrong. 0 when the parameters are usable; 14 when a new machine lacks its addresses or
// the wake-up value is not recognised. An unusable restore type leaves -1 in restore_type,
// which the deployment refuses; an unusable target storage keeps the field as it was.
int read(const Lookup& find, conf& settings);

// The restore type of a value: its leading decimal number when that is 1, 2 or 3, else -1.
int32_t restore_type_of(const std::string& value);

}  // namespace restore_parameters
