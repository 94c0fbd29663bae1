#pragma once
// The files of a restore directory that a restore hands to the platform: the disk record and
// each disk's image. They come out of an archive, and the platform reads whatever a path names,
// so each must be a file of its own inside the directory, and an image must be read in the
// format the backup recorded for it, never in one that qemu-img guesses from bytes that the
// guest wrote.

#include <cstddef>
#include <cstdint>
#include <string>

#include "isp_vmmanager/host/host_tools.h"

namespace restore_image {

using CommandRunner = host_tools::CommandRunner;

// Checks that path names a file of its own: a regular file whose last component is no symbolic
// link and whose every other name (a hard link could be a file outside the directory, or the
// metadata) is an image name (disk_record::is_image_name) in the same directory, as when an
// archiver hands identical disks back as names of one file. Returns the problem as a phrase that
// follows the file's name in an Error
// ("is a symbolic link"...); empty when the file is usable. Never throws.
std::string check_file(const std::string& path);

// Reads the file at path, opened without following a symbolic link and without waiting (a FIFO
// is refused, not waited on), into text when it is a
// regular file with no other name of at most max_bytes. Sets missing, and returns an
// empty problem, when there is no such file; otherwise returns the problem as check_file does
// (empty with text filled when read). Never throws.
std::string read_file(const std::string& path, std::size_t max_bytes, std::string& text,
                      bool& missing);

// Reads an image with qemu-img in format (disk_discovery::image_info_command) into size, its
// virtual size as qemu-img reads it (a raw image in whole 512-byte sectors), and checks that it
// stands on its own, without a backing file or an external data file. Returns the problem as a
// phrase that follows the image's name in an Error; empty with size set when the image is
// usable. Never throws.
std::string read_size(const std::string& path, const std::string& format, const CommandRunner& run,
                      std::uint64_t& size);

// Checks an image with qemu-img, read in format (disk_discovery::image_info_command): its
// virtual size must be size bytes, and it must stand on its own, without a backing file or an
// external data file that would lead the platform to other files. Returns the problem as a
// phrase that follows the image's name in an Error; empty when the image is usable. Never
// throws.
std::string check_contents(const std::string& path, const std::string& format, std::uint64_t size,
                           const CommandRunner& run);

}  // namespace restore_image
