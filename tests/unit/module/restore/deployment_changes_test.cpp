// What a failed or stopped deployment says of its changes, as noted at each request, and when it
// keeps the unpacked backup: once the deletion of the machine has been asked for, always.

#include "isp_vmmanager/restore/deployment_changes.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

using deployment_changes::Record;
using deployment_changes::Step;

// Each case begins a record for VM 51 with restore directory /tmp/r.rest, applies its notes in
// order, then checks the single notice expected (or none) and whether the unpacked backup is kept.
TEST(DeploymentChanges, NoticesByStage) {
    // Appended to every notice once the deletion of the old VM has been sent; those cases all
    // expect the directory to be kept.
    const std::string advice =
        "; the backup can be restored with restore_type 3. The restore directory is kept: "
        "/tmp/r.rest";
    // Replaces VM 51: deletion sent and done, creation sent, new ID 60 noted. The creation step is
    // left unanswered, so a case can add kDone or kFailed itself.
    const auto created_again = [](Record& r) {
        r.deletion(Step::kSent);
        r.deletion(Step::kDone);
        r.creation(Step::kSent);
        r.created("60");
    };
    // Two disks planned, then 61 and 62 each sent and done in turn.
    const auto restored = [](Record& r) {
        r.disks_planned(2);
        r.disk_sent("61");
        r.disk_done();
        r.disk_sent("62");
        r.disk_done();
    };
    // With a stop noted, the notice reads "stopped by this restore". Without one, as in the case
    // that only plans disks, it reads "stopped already".
    const auto stopped = [](Record& r) {
        r.stop(Step::kSent);
        r.stop(Step::kDone);
    };
    // Appended when a disk's task was sent but did not complete, whether it is still running or
    // has failed.
    const std::string mixed = "; its disks may now come from different points in time";
    // reading + disk ID + kept is appended only while a sent disk task has no answer. A failed or
    // refused task adds no such text and does not keep the directory.
    const std::string reading =
        ". The restore directory is kept while the restoration of the disk ID: ";
    const std::string kept = " may still read from it: /tmp/r.rest";
    struct Case {
        const char* name;
        bool new_machine;
        std::function<void(Record&)> change;
        std::string notice;  // empty: none
        // The value keeps_backup must return.
        bool kept;
    };
    const Case cases[] = {
        {"nothing changed", false, [](Record&) {}, "", false},
        {"type 2, stopped and every disk restored", false,
         [&](Record& r) {
             stopped(r);
             restored(r);
         },
         "the VM 51 was stopped by this restore; the disks ID: 61, 62 were written from the "
         "backup",
         false},
        {"type 2, one disk written, the next one's task failed", false,
         [&](Record& r) {
             stopped(r);
             r.disks_planned(2);
             r.disk_sent("61");
             r.disk_done();
             r.disk_sent("62");
             // A failed task still marks disk 62 as possibly written in part, but nothing reads
             // the directory any more, so it is not kept.
             r.disk_failed();
         },
         "the VM 51 was stopped by this restore; the disks ID: 61 were written from the backup; "
         "the disk ID: 62 was under way and may be written in part" +
             mixed,
         false},
        {"type 2, stopped in the second disk's task", false,
         [&](Record& r) {
             stopped(r);
             r.disks_planned(2);
             r.disk_sent("61");
             r.disk_done();
             // Disk 62 is sent with no answer, so its task may still read from the directory, and
             // the directory is kept.
             r.disk_sent("62");
         },
         "the VM 51 was stopped by this restore; the disks ID: 61 were written from the backup; "
         "the disk ID: 62 was under way and may be written in part" +
             mixed + reading + "62" + kept,
         true},
        {"type 2, found stopped, stopped in the first disk's task", false,
         [&](Record& r) {
             r.disks_planned(2);
             r.disk_sent("61");
         },
         "the VM 51 was stopped already; no disk was written from the backup; the disk ID: 61 "
         "was under way and may be written in part" +
             mixed + reading + "61" + kept,
         true},
        {"type 2, stopped, then a disk refused", false,
         [&](Record& r) {
             stopped(r);
             r.disks_planned(2);
             r.disk_sent("61");
             // A refused disk adds neither an under-way note nor the mixed-time warning.
             r.disk_refused();
         },
         "the VM 51 was stopped by this restore; no disk was written from the backup", false},
        {"type 2, stop unanswered", false, [](Record& r) { r.stop(Step::kSent); },
         "the stop of the VM 51 was requested and may have been carried out; no disk was "
         "written from the backup",
         false},
        {"type 2, stop task failed", false,
         [](Record& r) {
             r.stop(Step::kSent);
             r.stop(Step::kFailed);
         },
         "the stop task of the VM 51 failed: the VM may be stopped; no disk was written from the "
         "backup",
         false},
        {"type 2, stop refused", false,
         [](Record& r) {
             r.stop(Step::kSent);
             // A refused stop leaves nothing to report.
             r.stop(Step::kRefused);
         },
         "", false},
        {"deletion refused", false,
         [](Record& r) {
             r.deletion(Step::kSent);
             // A refused deletion leaves the VM unchanged, so no restore advice is given and
             // nothing is kept.
             r.deletion(Step::kRefused);
         },
         "the platform refused the deletion of the VM 51: the VM 51 is unchanged", false},
        {"new machine, stopped in its first disk's task", true,
         [](Record& r) {
             // created is noted before creation is done here, the reverse of the "new machine, its
             // task running" order. A new VM's notice never carries the deletion advice.
             r.created("60");
             r.creation(Step::kDone);
             r.disks_planned(2);
             r.disk_sent("61");
         },
         "the new VM 60 created by this restore is not restored" + reading + "61" + kept, true},
        {"deletion sent", false, [](Record& r) { r.deletion(Step::kSent); },
         "the deletion of the VM 51 was requested and may have been carried out" + advice, true},
        {"deleted, creation refused", false,
         [](Record& r) {
             r.deletion(Step::kSent);
             r.deletion(Step::kDone);
             r.creation(Step::kSent);
             // Once the deletion is done, a refused creation still keeps the backup, because the
             // old VM is gone.
             r.creation(Step::kRefused);
         },
         "the VM 51 was deleted and could not be created again" + advice, true},
        {"deleted, creation unanswered", false,
         [](Record& r) {
             r.deletion(Step::kSent);
             r.deletion(Step::kDone);
             r.creation(Step::kSent);
         },
         "the VM 51 was deleted; the creation of a VM in its place was requested and may have "
         "been carried out" +
             advice,
         true},
        {"created, its task running", false, created_again,
         "the VM 51 was deleted; the VM 60 created in its place (created; its creation task did "
         "not finish) is not restored" +
             advice,
         true},
        {"created, its task failed", false,
         [&](Record& r) {
             created_again(r);
             r.creation(Step::kFailed);
         },
         "the VM 51 was deleted; the VM 60 created in its place (created; its creation task "
         "failed) is not restored" +
             advice,
         true},
        {"created again, one disk of two restored", false,
         [&](Record& r) {
             created_again(r);
             r.creation(Step::kDone);
             r.disks_planned(2);
             r.disk_sent("61");
             r.disk_done();
             // Disk 62 is sent with no answer, yet no reading text appears: the deletion advice
             // already keeps the directory.
             r.disk_sent("62");
         },
         "the VM 51 was deleted; the VM 60 created in its place is not restored" + advice, true},
        {"created again and restored, start failed", false,
         [&](Record& r) {
             created_again(r);
             r.creation(Step::kDone);
             restored(r);
             r.start(Step::kSent);
             // A failed start does not change the notice, which still says every disk was
             // restored.
             r.start(Step::kFailed);
         },
         "the VM 51 was deleted; the VM 60 created in its place has every disk restored" + advice,
         true},
        {"new machine not created yet", true, [](Record&) {}, "", false},
        {"new machine requested", true, [](Record& r) { r.creation(Step::kSent); },
         "the creation of a new VM was requested by this restore and may have been carried out",
         false},
        {"new machine, its task running", true,
         [](Record& r) {
             r.creation(Step::kSent);
             r.created("60");
         },
         "the new VM 60 created by this restore (created; its creation task did not finish) is "
         "not restored",
         false},
        {"new machine", true,
         [](Record& r) {
             r.created("60");
             r.creation(Step::kDone);
         },
         "the new VM 60 created by this restore is not restored", false},
    };
    for (const auto& c : cases) {
        Record record;
        // Before begin there is no state to read.
        EXPECT_EQ(record.read(), nullptr);
        record.begin("51", "/tmp/r.rest", c.new_machine);
        c.change(record);
        // notices and keeps_backup both work from the state that read returns.
        const auto notices = deployment_changes::notices(*record.read());
        if (c.notice.empty()) {
            EXPECT_TRUE(notices.empty()) << c.name;
        } else {
            EXPECT_EQ(notices, std::vector<std::string>{c.notice}) << c.name;
        }
        EXPECT_EQ(deployment_changes::keeps_backup(*record.read()), c.kept) << c.name;
        record.finish();
        // After finish the record reads as empty again.
        EXPECT_EQ(record.read(), nullptr) << c.name;
    }
}

// One thread keeps noting changes while another reads. Each state read must be whole, with a
// created ID never seen next to an unfinished deletion.
TEST(DeploymentChanges, RecordIsReadWhole) {
    Record record;
    record.begin("51", "/tmp/r.rest", false);
    // A reader on another thread sees whole states only: a created machine only once the
    // deletion is done, as the main flow notes them in that order.
    std::thread reader([&] {
        for (int i = 0; i < 10000; ++i) {
            // If the created ID from one round were still present after the next round's begin or
            // deletion(kSent), this check would fail. The test therefore relies on those calls
            // clearing it.
            const auto read = record.read();
            ASSERT_NE(read, nullptr);
            if (!read->created_id.empty()) {
                EXPECT_EQ(read->deletion, Step::kDone);
            }
        }
    });
    // Neither thread waits for the other, so the 5000 writer rounds and 10000 reads overlap only
    // as the scheduler allows.
    for (int i = 0; i < 5000; ++i) {
        // Each round starts over from begin, so the reader also sees states with no created ID,
        // where the check does not apply.
        record.begin("51", "/tmp/r.rest", false);
        record.deletion(Step::kSent);
        record.deletion(Step::kDone);
        record.created(std::to_string(i));
    }
    reader.join();
}

}  // namespace
