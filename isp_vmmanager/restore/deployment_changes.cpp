/*
 * Turns a snapshot of a restore's deployment changes into the notice a failure or shutdown
 * reports, and decides whether the restore directory stays. notices chooses its text by the
 * deletion's step first, then by whether the restore makes a new machine, using helpers for the
 * replaced, rewritten or created machine. Each Record writer copies the current State, changes a
 * field and publishes the copy atomically, so read() on another thread sees one whole State; begin
 * starts a record and finish clears it.
 */
#include "isp_vmmanager/restore/deployment_changes.h"

#include <atomic>

namespace deployment_changes {

namespace {

// What is known of a created machine whose creation task did not complete.
std::string creation_state(const State& state) {
    // Only kStarted and kFailed add text; a creation whose task completed is described plainly.
    switch (state.creation) {
        case Step::kStarted:
            return " (created; its creation task did not finish)";
        case Step::kFailed:
            return " (created; its creation task failed)";
        default:
            return std::string();
    }
}

std::string restored(const State& state) {
    // Zero planned disks reads as not restored; 3 planned and 3 done reads as every disk restored.
    const bool every = state.disks_planned > 0 && state.disks_done.size() == state.disks_planned;
    return every ? " has every disk restored" : " is not restored";
}

// What became of the machine a type 1 restore replaces.
std::string replaced_machine(const State& state) {
    const bool deleted = state.deletion == Step::kDone;
    // Any step but kDone leaves the deletion uncertain; notices never calls this with kNone or
    // kRefused.
    std::string text = deleted ? "the VM " + state.machine_id + " was deleted"
                               : "the deletion of the VM " + state.machine_id +
                                     " was requested and may have been carried out";
    if (!state.created_id.empty()) {
        text += "; the VM " + state.created_id + " created in its place" + creation_state(state) +
                restored(state);
    } else if (state.creation == Step::kSent) {
        text += "; the creation of a VM in its place was requested and may have been carried out";
    } else if (deleted) {
        text += " and could not be created again";
    }
    // Example: VM 7 deleted and VM 9 created with its task running, 1 of 2 disks done, gives "the
    // VM 7 was deleted; the VM 9 created in its place (created; its creation task did not finish)
    // is not restored; the backup can be restored…".
    return text +
           "; the backup can be restored with restore_type 3. The restore directory is "
           "kept: " +
           state.directory;
}

// A disk sent to be written, whose request the platform did not refuse.
bool under_way(const State& state) {
    // A failed disk task still counts as under way, as it may have written part of the disk; only
    // a refusal means nothing was written.
    return !state.disk_in_work.empty() && state.disk_step != Step::kRefused;
}

// A disk whose task may still read its image from the restore directory.
bool may_read(const State& state) {
    return !state.disk_in_work.empty() &&
           (state.disk_step == Step::kSent || state.disk_step == Step::kStarted);
}

// Whether the machine whose disks are written in place (type 2) was changed.
bool rewritten(const State& state) {
    const bool stopped = state.stop != Step::kNone && state.stop != Step::kRefused;
    return stopped || !state.disks_done.empty() || under_way(state);
}

std::string stop_state(const State& state) {
    const std::string vm = "the VM " + state.machine_id;
    switch (state.stop) {
        case Step::kNone:
            return vm + " was stopped already";
        case Step::kDone:
            return vm + " was stopped by this restore";
        case Step::kFailed:
            return "the stop task of " + vm + " failed: the VM may be stopped";
        case Step::kRefused:
            return "the platform refused to stop " + vm;
        default:
            return "the stop of " + vm + " was requested and may have been carried out";
    }
}

// What became of the machine whose disks a type 2 restore writes in place.
std::string rewritten_machine(const State& state) {
    std::string text = stop_state(state);
    if (state.disks_done.empty()) {
        text += "; no disk was written from the backup";
    } else {
        std::string ids;
        for (const auto& id : state.disks_done) ids += (ids.empty() ? "" : ", ") + id;
        text += "; the disks ID: " + ids + " were written from the backup";
    }
    if (under_way(state)) {
        text +=
            "; the disk ID: " + state.disk_in_work + " was under way and may be written in part";
    }
    const bool some = under_way(state) || !state.disks_done.empty();
    // For example, 3 disks planned with 1 done, or only 1 under way, gives this note; all 3 done
    // gives none.
    if (some && state.disks_done.size() < state.disks_planned) {
        text += "; its disks may now come from different points in time";
    }
    return text;
}

}  // namespace

std::vector<std::string> notices(const State& state) {
    if (state.deletion == Step::kRefused) {
        return {"the platform refused the deletion of the VM " + state.machine_id + ": the VM " +
                state.machine_id + " is unchanged"};
    }
    if (state.deletion != Step::kNone) return {replaced_machine(state)};
    std::string text;
    if (!state.new_machine) {
        if (rewritten(state)) text = rewritten_machine(state);
    } else if (!state.created_id.empty()) {
        text = "the new VM " + state.created_id + " created by this restore" +
               creation_state(state) + restored(state);
    } else if (state.creation == Step::kSent) {
        text =
            "the creation of a new VM was requested by this restore and may have been carried "
            "out";
    }
    if (text.empty()) return {};
    // Only these notices name the directory for a disk in work; after a deletion, replaced_machine
    // already names it.
    if (may_read(state)) {
        text += ". The restore directory is kept while the restoration of the disk ID: " +
                state.disk_in_work + " may still read from it: " + state.directory;
    }
    return {text};
}

bool keeps_backup(const State& state) {
    const bool deletion = state.deletion != Step::kNone && state.deletion != Step::kRefused;
    return deletion || may_read(state);
}

template <typename Change>
void Record::note(Change change) {
    // Load, copy, change and store are separate steps, relying on the main flow being the only
    // writer; a null state (before begin or after finish) is replaced by a default State with the
    // change applied.
    const std::shared_ptr<const State> now = std::atomic_load(&state_);
    auto next = std::make_shared<State>(now ? *now : State());
    change(*next);
    std::atomic_store(&state_, std::shared_ptr<const State>(std::move(next)));
}

void Record::begin(const std::string& machine_id, const std::string& directory, bool new_machine) {
    auto state = std::make_shared<State>();
    state->machine_id = machine_id;
    state->directory = directory;
    state->new_machine = new_machine;
    std::atomic_store(&state_, std::shared_ptr<const State>(std::move(state)));
}

void Record::deletion(Step step) {
    note([step](State& s) { s.deletion = step; });
}

void Record::creation(Step step) {
    note([step](State& s) { s.creation = step; });
}

void Record::created(const std::string& id) {
    note([&id](State& s) {
        // An id means the platform accepted the creation, so the step moves to kStarted in the
        // same snapshot as the id.
        s.created_id = id;
        s.creation = Step::kStarted;
    });
}

void Record::stop(Step step) {
    note([step](State& s) { s.stop = step; });
}

void Record::disks_planned(std::size_t count) {
    note([count](State& s) { s.disks_planned = count; });
}

void Record::disk_sent(const std::string& id) {
    note([&id](State& s) {
        // A disk sent while another is still in work replaces it, and the earlier one never
        // reaches disks_done.
        s.disk_in_work = id;
        s.disk_step = Step::kSent;
    });
}

void Record::disk_done() {
    note([](State& s) {
        s.disks_done.push_back(s.disk_in_work);
        s.disk_in_work.clear();
        s.disk_step = Step::kNone;
    });
}

void Record::disk_failed() {
    // disk_in_work stays set: a failed disk is still reported as under way, while may_read no
    // longer keeps the directory for it.
    note([](State& s) { s.disk_step = Step::kFailed; });
}

void Record::disk_refused() {
    note([](State& s) { s.disk_step = Step::kRefused; });
}

void Record::start(Step step) {
    note([step](State& s) { s.start = step; });
}

void Record::finish() {
    // A null snapshot: read() gives null and a shutdown finds nothing to report.
    std::atomic_store(&state_, std::shared_ptr<const State>());
}

std::shared_ptr<const State> Record::read() const {
    return std::atomic_load(&state_);
}

}  // namespace deployment_changes
