#pragma once
// The disks that a domain's XML declares, and which of them libvirt puts onto an overlay of its
// own in a disk-only snapshot whose command names no --diskspec for them.
//
// What libvirt does with a disk the command leaves out (seen with libvirt 9 on a running
// domain): a read-only disk, a cdrom (libvirt makes every cdrom read-only), a drive without a
// medium and a disk whose XML says snapshot='no' stay as they are. Every other disk gets an
// external overlay named after the snapshot beside its own file (a writable file disk), or
// the whole snapshot is refused (a writable network disk, a shareable raw disk).

#include <set>
#include <string>
#include <vector>

namespace domain_disks {

// One image under a disk's source: a <backingStore> element.
struct Backing {
    std::string source;  // as Disk::source
    std::string type;    // the element's type attribute: "file", "network", ...
    // The element's index attribute (a running domain's XML gives one), by which a block job
    // takes the image as "<target>[<index>]"; empty when absent.
    std::string index;
};

// One <disk> element among the domain's <devices>.
struct Disk {
    std::string target;  // <target dev>
    std::string device;  // the disk's device attribute: "disk" (when absent), "cdrom", ...
    // The first of the <source> element's file, dev, dir, name and volume attributes (a
    // volume as pool/volume); empty without a source.
    std::string source;
    bool readonly = false;   // <readonly/>
    bool shareable = false;  // <shareable/>
    std::string snapshot;    // the disk's snapshot attribute; empty when absent
    // The disk's <mirror> element, which a block job adds: whether there is one, and its job
    // ("active-commit", "copy", ...) and ready ("yes", "pivot", "abort") attributes.
    bool mirror = false;
    std::string mirror_job;
    std::string mirror_ready;
    // The images under the disk's source (its <backingStore> chain as libvirt gives it for a
    // running domain), the nearest first.
    std::vector<Backing> backing;
};

// The disks of the domain XML, in document order; false when the text is no domain XML.
bool read(const std::string& domain_xml, std::vector<Disk>& disks);

// Whether libvirt snapshots the disk (or refuses the snapshot for it) when no diskspec names it.
bool snapshotted_unless_named(const Disk& disk);

// The disks whose target is not among targets and that libvirt would snapshot, in order.
std::vector<Disk> snapshotted_outside(const std::vector<Disk>& disks,
                                      const std::set<std::string>& targets);

}  // namespace domain_disks
