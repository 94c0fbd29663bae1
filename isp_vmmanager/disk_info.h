#pragma once
// One disk of a virtual machine: the platform's id and name, and what libvirt reports for it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One disk as libvirt reports it.
struct kvm_device_info {
    kvm_device_info() = default;
    kvm_device_info(const kvm_device_info&) = default;
    kvm_device_info(kvm_device_info&&) = default;
    kvm_device_info& operator=(const kvm_device_info&) = default;
    kvm_device_info& operator=(kvm_device_info&&) = default;
    ~kvm_device_info() = default;

    int source_type = 1;  // libvirt's disk type, coded as by source_type_code
    int device_type = 2;  // libvirt's disk device, coded as by device_type_code
    std::string target_dev;
    // As virsh prints it: a file or device path, a network disk's pool/image, "-" for none.
    std::string source;
    // The image files, source first, then each backing file; empty for a network disk.
    std::vector<std::string> backing_chain;
    // The format in which libvirt opens the source image (the domain's <driver type>) and the
    // disk's virtual size in bytes as qemu-img reads the source in that format; empty and 0
    // until the discovery has walked the chain of a disk held in files.
    std::string format;
    std::uint64_t virtual_size = 0;
    // The images of the chain that keep their data in an external data file (qcow2's
    // data-file), each as (image, data file as qemu-img names it), in chain order. Such a file
    // is not part of the chain: the backup refuses the disk.
    std::vector<std::pair<std::string, std::string>> data_files;
};

// One disk of a machine's metadata.
struct disk_info {
    disk_info() = default;
    disk_info(const disk_info&) = default;
    disk_info(disk_info&&) = default;
    disk_info& operator=(const disk_info&) = default;
    disk_info& operator=(disk_info&&) = default;
    ~disk_info() = default;

    std::string id;
    std::string name;
    kvm_device_info device;
};

namespace disk_codes {

enum SourceType { File = 1, Block = 2, Dir = 3, Network = 4, Volume = 5, Nvme = 6 };
enum DeviceType { Floppy = 1, Disk = 2, Cdrom = 3, Lun = 4 };

// libvirt's disk type word ("file", "block", "dir", "network", "volume", "nvme") to its code;
// false for any other word.
bool source_type_code(const std::string& word, int& code);

// libvirt's disk device word ("floppy", "disk", "cdrom", "lun") to its code; false otherwise.
bool device_type_code(const std::string& word, int& code);

}  // namespace disk_codes
