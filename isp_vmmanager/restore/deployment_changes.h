#pragma once
// The record of what a restore's deployment changes on the platform, kept at each request, and
// what a failure or a shutdown after those changes must say and keep. Every request that changes
// the platform (the deletion, the creation, the stop, each disk, the start) is noted before it
// is sent and again when its answer or its task ends, so the record never says less than has
// been done. Once the deletion of the machine has been asked for, the machine may be gone: the
// unpacked backup (the metadata, the disk record and the images) is then all that is left of
// it, so it is kept, and the Error says how to restore it as a new machine.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace deployment_changes {

// How far a request that changes the platform has gone.
enum class Step {
    kNone,     // not sent
    kSent,     // sent; no answer yet (a shutdown may cut it short: it may have been carried out)
    kRefused,  // answered with a refusal: nothing was done
    kStarted,  // accepted: its task runs (for a creation: the new machine's id is known)
    kFailed,   // its task failed
    kDone,     // its task completed
};

// The changes of one deployment at one moment: an immutable snapshot of the record.
struct State {
    std::string machine_id;    // the stored machine's id
    std::string directory;     // the restore directory
    bool new_machine = false;  // the restore creates a machine beside the stored one
    Step deletion = Step::kNone;
    Step creation = Step::kNone;
    std::string created_id;  // the created machine's id, as soon as the platform gave it
    Step stop = Step::kNone;
    std::size_t disks_planned = 0;        // the disks the deployment restores
    std::vector<std::string> disks_done;  // ... whose tasks have completed, in their order
    std::string disk_in_work;             // the disk whose restoration is sent and not yet done
    Step disk_step = Step::kNone;         // how far the restoration of disk_in_work has gone
    Step start = Step::kNone;
};

// The Errors (each without the deployment's signature, ": " or line end) that a failure or a
// shutdown after these changes logs: the deletion of the machine and how the backup can be
// restored once it has been asked for (or that the platform refused it, which changed
// nothing), the machine created by the restore (and how far its creation went) once the
// platform has given its id, and for a machine whose disks are written in place (type 2) its
// stop, the disks written from the backup, the disk under way and that its disks may now come
// from different points in time. When the directory is kept only because a disk's task may
// still read from it, the notice says so. Empty when nothing was changed that the failure
// leaves behind.
std::vector<std::string> notices(const State& state);

// Whether the restore directory must be kept: once the deletion has been asked for and not
// refused, and while a disk's task may still read its image from it (sent, not refused, and
// its task neither completed nor failed).
bool keeps_backup(const State& state);

// The record of one deployment's changes, written by its main flow at each request and read by
// the failure's report on the main flow and by the shutdown's clean-up on the service thread,
// which reads it while the main flow is stopped. States: empty (no deployment changing anything:
// read() gives null) -> begun (begin) -> noted at each request -> empty again (finish, on
// success). Each note replaces the whole snapshot at once through std::atomic_store on a shared
// pointer to an immutable State, so a reader on any thread sees one whole state, never one being
// written. Only the main flow calls the writing members.
class Record {
  public:
    // The deployment of machine_id from directory begins; nothing has changed yet.
    void begin(const std::string& machine_id, const std::string& directory, bool new_machine);
    // Each changing request: before it is sent (kSent), then when its answer or task ends.
    void deletion(Step step);
    void creation(Step step);
    // The id that the platform gave for the created machine (its creation task runs).
    void created(const std::string& id);
    void stop(Step step);
    // The restoration of the disks: how many, then each disk sent and how it ended: done (its
    // task completed), failed (its task failed) or refused (the platform refused the request).
    void disks_planned(std::size_t count);
    void disk_sent(const std::string& id);
    void disk_done();
    void disk_failed();
    void disk_refused();
    void start(Step step);
    // The deployment succeeded: nothing to report any more.
    void finish();
    // Any thread: the state last noted; null when none is.
    std::shared_ptr<const State> read() const;

  private:
    template <typename Change>
    void note(Change change);

    std::shared_ptr<const State> state_;  // read and written only through atomic_load/store
};

}  // namespace deployment_changes
