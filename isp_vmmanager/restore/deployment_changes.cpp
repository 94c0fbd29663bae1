#include "isp_vmmanager/restore/deployment_changes.h"

#include <atomic>

namespace deployment_changes {

namespace {

// What is known of a created machine whose creation task did not complete.
std::string creation_state(const State& state) {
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
    const bool every = state.disks_planned > 0 && state.disks_restored == state.disks_planned;
    return every ? " has every disk restored" : " is not restored";
}

// What became of the machine a type 1 restore replaces.
std::string replaced_machine(const State& state) {
    const bool deleted = state.deletion == Step::kDone;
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
    return text +
           "; the backup can be restored with restore_type 3. The restore directory is "
           "kept: " +
           state.directory;
}

}  // namespace

std::vector<std::string> notices(const State& state) {
    if (state.deletion != Step::kNone) return {replaced_machine(state)};
    if (!state.new_machine) return {};
    if (!state.created_id.empty()) {
        return {"the new VM " + state.created_id + " created by this restore" +
                creation_state(state) + restored(state)};
    }
    if (state.creation == Step::kSent) {
        return {
            "the creation of a new VM was requested by this restore and may have been "
            "carried out"};
    }
    return {};
}

bool keeps_backup(const State& state) {
    return state.deletion != Step::kNone;
}

template <typename Change>
void Record::note(Change change) {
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
    note([&id](State& s) { s.disk_in_work = id; });
}

void Record::disk_done() {
    note([](State& s) {
        s.disk_in_work.clear();
        ++s.disks_restored;
    });
}

void Record::start(Step step) {
    note([step](State& s) { s.start = step; });
}

void Record::finish() {
    std::atomic_store(&state_, std::shared_ptr<const State>());
}

std::shared_ptr<const State> Record::read() const {
    return std::atomic_load(&state_);
}

}  // namespace deployment_changes
