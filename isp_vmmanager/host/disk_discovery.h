#pragma once
// Disk discovery on the host: a disk's line of the libvirt block list and, for a disk held in
// files, its chain of image files through qemu-img. curlAPI::get_real_disk_path runs it with
// execute_command; tests may give another command runner.
//
// qemu-img is never left to guess an image's format from its content, which a guest controls:
// the top image is read in the format of the domain's <driver type=...>, each backing file in
// the format its parent image records, and a backing file whose format is not recorded is not
// followed.

#include <functional>
#include <string>
#include <vector>

#include "isp_vmmanager/disk_info.h"
#include "isp_vmmanager/host/host_tools.h"

namespace disk_discovery {

using CommandRunner = host_tools::CommandRunner;

// The block-list query of one disk. Names that need it are shell-quoted, and a quoted disk
// word is matched by grep as a fixed string; plain names give the bare word.
std::string block_list_command(const std::string& domain, const std::string& id_name);

// The query of an image's backing file (no locale prefix), reading the image in format; the
// path is in single quotes.
std::string backing_file_command(const std::string& path, const std::string& format);

// The query of the domain's XML, where each disk's format stands.
std::string domain_xml_command(const std::string& domain);

// Whether a block-list source names the disk: id_name occurs in it as a whole word, set off on
// each side by a character other than a letter or digit, or by the end of the source. So
// "2_sys" names "/vm/2_sys.qcow2", "/vm/vm-2_sys.qcow2" and "/vm/2_sys/disk.qcow2", but not
// "/vm/12_sys.qcow2" nor "/vm/2_system.qcow2".
bool source_names_disk(const std::string& source, const std::string& id_name);

// The lines of a block list whose source (the text after the third field) names the disk; the
// other non-empty lines go to rejected when it is given.
std::vector<std::string> lines_naming_disk(const std::string& output, const std::string& id_name,
                                           std::vector<std::string>* rejected = nullptr);

// Fills dev from one block-list line: type, device and target (its first three words), and
// source, the rest of the line without the blanks at its ends (a path may hold blanks). A word
// the tables do not hold is logged; false then.
bool read_block_line(const std::string& line, kvm_device_info& dev);

// qemu-img's view of one image read in format, without the filter for the backing file.
std::string image_info_command(const std::string& path, const std::string& format);

// Follows the backing files from dev.source, an image of the given format, into
// dev.backing_chain, and sets dev.format and dev.virtual_size from the source image; each
// backing file's name is taken whole from qemu-img's parsed answer, and each image that keeps
// its data in an external data file is noted in dev.data_files (the caller decides; the walk
// goes on). A chain that comes back to an image already in it, an image qemu-img cannot read
// in its format and a backing file whose format its parent does not record fail. Failures are
// logged; false then.
bool walk_backing_chain(kvm_device_info& dev, const std::string& format, const CommandRunner& run);

// The whole discovery of one disk of a domain: its block-list line, then, for a disk with a
// source that is not a network disk, its format from the domain XML and its image chain.
// 1 success, 0 failure (logged). Never throws.
int discover_disk(const std::string& domain, disk_info& disk, const CommandRunner& run);

}  // namespace disk_discovery
