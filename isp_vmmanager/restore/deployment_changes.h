#pragma once
// What a restore's deployment has changed on the platform so far, and what a failure or a
// shutdown after those changes must say and keep. Once the deletion of the machine has been
// asked for, the machine may be gone: the unpacked backup (the metadata, the disk record and
// the images) is then all that is left of it, so it is kept, and the Error says how to restore
// it as a new machine.

#include <memory>
#include <string>
#include <vector>

namespace deployment_changes {

// The changes of one deployment, as its main flow records them.
struct Changes {
    std::string machine_id;           // the stored machine's id
    std::string directory;            // the restore directory
    bool new_machine = false;         // the restore creates a machine beside the stored one
    bool deletion_requested = false;  // the deletion of machine_id has been sent
    bool deletion_done = false;       // ... and its task has completed
    std::string created_id;           // a machine whose creation has completed
    bool disks_restored = false;      // every disk of the created machine has been restored
};

// The Errors (each without the deployment's signature, ": " or line end) that a failure or a
// shutdown after these changes logs: the deletion of the machine and how the backup can be
// restored once it has been asked for, the machine created by the restore once there is one.
// Empty when nothing was changed that the failure leaves behind.
std::vector<std::string> notices(const Changes& changes);

// Whether the restore directory must be kept: once the deletion has been asked for.
bool keeps_backup(const Changes& changes);

// The changes shared between a deployment's main flow, which records them, and the shutdown's
// clean-up on the service thread, which reads them while the main flow is stopped. Each
// recording replaces the whole record at once through std::atomic_store on a shared pointer
// to an immutable copy, so a reader on any thread sees one whole record, never a record being
// written.
class Shared {
  public:
    // Main flow: the changes so far.
    void record(const Changes& changes);
    // Main flow: nothing to report any more (the deployment succeeded).
    void clear();
    // Any thread: the changes last recorded; null when none are.
    std::shared_ptr<const Changes> read() const;

  private:
    std::shared_ptr<const Changes> changes_;  // read and written only through atomic_load/store
};

}  // namespace deployment_changes
