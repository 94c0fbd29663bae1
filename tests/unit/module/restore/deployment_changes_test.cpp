// What a failed or stopped deployment says of its changes, and when it keeps the unpacked
// backup: once the deletion of the machine has been asked for, always.

#include "isp_vmmanager/restore/deployment_changes.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using deployment_changes::Changes;

Changes replaced() {
    Changes changes;
    changes.machine_id = "51";
    changes.directory = "/tmp/r.rest";
    return changes;
}

TEST(DeploymentChanges, NoticesByStage) {
    const std::string advice =
        "; the backup can be restored with restore_type 3. The restore directory is kept: "
        "/tmp/r.rest";
    struct Case {
        const char* name;
        void (*change)(Changes&);
        std::string notice;  // empty: none
        bool kept;
    };
    const Case cases[] = {
        {"nothing changed", [](Changes&) {}, "", false},
        {"type 2 with disks restored", [](Changes& c) { c.disks_restored = true; }, "", false},
        {"deletion sent", [](Changes& c) { c.deletion_requested = true; },
         "the deletion of the VM 51 was requested and may have been carried out" + advice, true},
        {"deleted",
         [](Changes& c) {
             c.deletion_requested = true;
             c.deletion_done = true;
         },
         "the VM 51 was deleted and could not be created again" + advice, true},
        {"created again",
         [](Changes& c) {
             c.deletion_requested = c.deletion_done = true;
             c.created_id = "60";
         },
         "the VM 51 was deleted; the VM 60 created in its place is not restored" + advice, true},
        {"created again and restored",
         [](Changes& c) {
             c.deletion_requested = c.deletion_done = c.disks_restored = true;
             c.created_id = "60";
         },
         "the VM 51 was deleted; the VM 60 created in its place has every disk restored" + advice,
         true},
        {"new machine not created yet", [](Changes& c) { c.new_machine = true; }, "", false},
        {"new machine",
         [](Changes& c) {
             c.new_machine = true;
             c.created_id = "60";
         },
         "the new VM 60 created by this restore is not restored", false},
    };
    for (const auto& c : cases) {
        Changes changes = replaced();
        c.change(changes);
        const auto notices = deployment_changes::notices(changes);
        if (c.notice.empty()) {
            EXPECT_TRUE(notices.empty()) << c.name;
        } else {
            EXPECT_EQ(notices, std::vector<std::string>{c.notice}) << c.name;
        }
        EXPECT_EQ(deployment_changes::keeps_backup(changes), c.kept) << c.name;
    }
}

TEST(DeploymentChanges, SharedRecordIsReadWhole) {
    deployment_changes::Shared shared;
    EXPECT_EQ(shared.read(), nullptr);
    // A reader on another thread sees either no record or a whole one, never one half written.
    std::thread reader([&] {
        for (int i = 0; i < 10000; ++i) {
            const auto read = shared.read();
            if (read) {
                EXPECT_EQ(read->created_id.empty(), !read->deletion_done);
            }
        }
    });
    for (int i = 0; i < 10000; ++i) {
        Changes changes = replaced();
        changes.deletion_requested = changes.deletion_done = i % 2 == 0;
        if (changes.deletion_done) changes.created_id = std::to_string(i);
        shared.record(changes);
    }
    reader.join();
    shared.clear();
    EXPECT_EQ(shared.read(), nullptr);
}

}  // namespace
