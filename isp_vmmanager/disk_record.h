#pragma once
// The record of a backup's disks: which image in the archive holds which disk of the platform.
//
// A backup stores each disk's files under the disk's target device ("vda", "vdb"...), which the
// platform may give to another disk by the time the backup is restored. So the backup writes
// this record beside the machine's metadata, and a restore matches every stored disk to its image
// by the disk's platform id through it, never through the target devices the platform reports at
// restore time. The record also says in which format each image was archived and its virtual
// size, so that a restore can check an image against its disk without letting qemu-img guess a
// format from bytes that the guest wrote.
//
// The file is one JSON object:
//   {"version":1,"disks":[{"id":51,"name":"system","image":"vda","format":"qcow2",
//                          "virtual_size":21474836480}, ...]}
// with the disks in the order of the machine's metadata. An id is written as the platform
// writes it, a whole number; one that is no plain decimal number stays a string. Records made
// before held every id as a string, and are read as well.

#include <cstdint>
#include <string>
#include <vector>

namespace disk_record {

// The record's name in the archive and in the restore directory. A target device is made of
// letters and digits only, so no disk's image can take it (nor the metadata's "vm.config").
constexpr const char* kFileName = "vm.disks";
// The stored machine metadata's name in the archive and in the restore directory.
constexpr const char* kMetadataFileName = "vm.config";
constexpr std::int64_t kVersion = 1;

// One backed-up disk.
struct Entry {
    std::string id;      // the platform's disk id
    std::string name;    // the platform's disk name
    std::string image;   // the name of the disk's image in the archive: its target device
    std::string format;  // the format the image is archived in, as qemu-img names it
    std::uint64_t virtual_size = 0;  // the disk's size in bytes, as the backup read it

    bool operator==(const Entry& other) const;
};

// Whether name can be a disk image's name in the archive and the restore directory: not empty,
// not "." or "..", none of the module's own files (kFileName, kMetadataFileName), no "/" and no
// NUL character.
bool is_image_name(const std::string& name);

// Whether format is a plain format name: 1 to 32 lower-case letters, digits, "-" or "_".
bool is_format_name(const std::string& format);

// Whether a restore takes an image of this format: "raw" and "qcow2", whose every outside file
// (a backing file, an external data file) the restore's image check looks for. A record that
// names any other format is refused by read.
bool is_restorable_format(const std::string& format);

// The record's text: an id of decimal digits without a leading zero that fits in 64 bits as a
// JSON number, any other id as a string. Every entry must pass check_entries (the backup checks
// it before); throws std::invalid_argument naming the problem otherwise.
std::string write(const std::vector<Entry>& entries);

// Checks a list of entries: each with a non-empty id and name, an image name (is_image_name), a
// format name (is_format_name) and a virtual size above 0; no id and no image twice. Returns the
// problem as the text of an Error naming the disk concerned; empty when the list is usable.
std::string check_entries(const std::vector<Entry>& entries);

// Reads a record's text into entries, in the record's order; an id may be a string or a whole
// number of at least 0 (read as its decimal text). Returns the problem as the text of an Error
// (a text that is no JSON object, a key twice in one object, a version other than kVersion, a
// member missing or of another type, an unknown member, what check_entries refuses, or a
// format that is_restorable_format refuses); empty with entries filled when the record is
// usable. Never throws for a bad text.
std::string read(const std::string& text, std::vector<Entry>& entries);

}  // namespace disk_record
