#pragma once
// The overlay files that this run's snapshot made, so that the release removes those and no
// other file: a work directory may hold the overlays of another backup under the same archive
// name, and a path seen free before the snapshot may be taken by another run before it.
//
// An overlay enters the record when the snapshot reports success (libvirt refuses to create an
// overlay over an existing file) or when a disk of the domain is seen on it (libvirt puts a
// disk only onto the file it created for it). The record keeps the identity of the file at
// that moment (device, inode and birth time of the directory entry, links not followed), so a
// file put at the same path later is not taken for it, even on an inode number used again. On a
// file system that keeps no birth time the identity proves only device and inode number (see
// common/file_identity.h): a file put there after the overlay was removed, on its inode number,
// would be taken for it.

#include <map>
#include <string>

#include "common/file_identity.h"

namespace overlay_record {

class Record {
  public:
    // Records the file now at path; false, with nothing recorded, when nothing is there.
    bool note(const std::string& path);
    // Whether path is recorded and still names the recorded file.
    bool holds(const std::string& path) const;
    // Drops path from the record (after its removal).
    void forget(const std::string& path);

  private:
    std::map<std::string, kv_files::FileIdentity> files_;
};

}  // namespace overlay_record
