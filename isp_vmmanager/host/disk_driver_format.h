#pragma once
// The format in which libvirt opens a disk: the type of the disk's <driver> in the domain XML.
// It is the only trustworthy answer for the top image of a disk: a raw disk's first bytes are
// the guest's to write, so probing its content for a format lets the guest choose one.

#include <string>

namespace disk_driver_format {

// The driver type of the disk (a <disk> element among the domain's <devices>) whose <target>
// has dev == target; empty when the text is no domain XML, no disk has that target, or its
// driver names no type.
std::string of_target(const std::string& domain_xml, const std::string& target);

}  // namespace disk_driver_format
