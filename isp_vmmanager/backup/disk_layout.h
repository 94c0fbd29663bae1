#pragma once
// Whether the disks of a machine can go into one archive so that a restore gives each of them
// back. The archiver stores every file of the file list once, under one name, and a restore puts
// a disk together from the files stored under its name alone. So a file in the image chains of
// two disks would be stored for one of them only, and an image whose data lies in an external
// data file would be stored without its data: either way the archive could never be restored.
// The backup asks this before it changes anything (guest scripts, snapshot).

#include <string>
#include <vector>

#include "isp_vmmanager/disk_info.h"

namespace disk_layout {

// The disks as discovery filled them (a network disk has no chain and is exported whole).
// Returns the problem as the text of an Error naming the disks concerned and the file: the
// first file disk whose image is in a format other than raw or qcow2 (which no restore writes
// back), else the first image of a chain that keeps its data in an external data file, else the
// first file
// (compared as the file it is: device and inode, or the device a block device node stands for)
// that is in the chains of two disks; empty when every disk's chain is its own. A chain file
// that can no longer be examined is a problem too. Reads the file system; never throws.
std::string problem(const std::vector<disk_info>& disks);

}  // namespace disk_layout
