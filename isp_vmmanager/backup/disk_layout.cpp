#include "isp_vmmanager/backup/disk_layout.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <tuple>

#include "isp_vmmanager/disk_record.h"

namespace disk_layout {

namespace {

// What a path stands for: a block device by the device it gives access to, any other file by
// its device and inode, so that two names of one file (a hard link, a link in a directory
// above it) are one file.
using FileKey = std::tuple<bool, unsigned long long, unsigned long long>;

bool key_of(const std::string& path, FileKey& key, std::string& problem) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        problem = "can't examine the image file " + path + ": " + std::strerror(errno);
        return false;
    }
    key = S_ISBLK(st.st_mode) ? FileKey{true, st.st_rdev, 0} : FileKey{false, st.st_dev, st.st_ino};
    return true;
}

std::string label(const disk_info& disk) {
    return "disk ID: " + disk.id + ", name: " + disk.name;
}

std::string data_file_problem(const std::vector<disk_info>& disks) {
    for (const auto& disk : disks) {
        if (disk.device.data_files.empty()) continue;
        const auto& image = disk.device.data_files.front();
        return label(disk) + ": its image " + image.first +
               " keeps the disk's data in the external data file " + image.second +
               ", which no archive holds; the disk can't be backed up";
    }
    return std::string();
}

// A restore writes back raw and qcow2 images only: a backup of another format could never be
// restored, nor could the disks beside it (the restore refuses the whole record).
std::string format_problem(const std::vector<disk_info>& disks) {
    for (const auto& disk : disks) {
        if (disk.device.source_type == disk_codes::Network) continue;  // exported as raw
        if (disk_record::is_restorable_format(disk.device.format)) continue;
        return label(disk) + ": its image " +
               (disk.device.backing_chain.empty() ? disk.device.source
                                                  : disk.device.backing_chain.front()) +
               " is in the " + (disk.device.format.empty() ? "unknown" : disk.device.format) +
               " format, which no restore writes back (only raw and qcow2 are); the disk can't "
               "be backed up";
    }
    return std::string();
}

}  // namespace

std::string problem(const std::vector<disk_info>& disks) {
    std::string found = format_problem(disks);
    if (!found.empty()) return found;
    found = data_file_problem(disks);
    if (!found.empty()) return found;
    std::map<FileKey, std::size_t> owner;  // a chain file -> the first disk whose chain has it
    for (std::size_t i = 0; i < disks.size(); ++i) {
        for (const auto& path : disks[i].device.backing_chain) {
            FileKey key;
            if (!key_of(path, key, found)) return label(disks[i]) + ": " + found;
            const auto taken = owner.emplace(key, i);
            if (taken.second || taken.first->second == i) continue;
            return label(disks[taken.first->second]) + " and " + label(disks[i]) +
                   " share the image file " + path +
                   "; an archive holds a file under one disk's name only, so no restore could "
                   "give both disks back";
        }
    }
    return std::string();
}

}  // namespace disk_layout
