// The plan of a restore's disks, over restore types, with and without a disk record: which image
// each disk is written from and to which disk, or the Error that stops the restore.

#include "isp_vmmanager/restore/disk_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

namespace {

using disk_plan::Facts;
using disk_plan::Need;
using disk_plan::PlatformDisk;

// (stored disk id, image, disk written to)
using Row = std::tuple<std::string, std::string, std::string>;

// Machine 51 as stored: sys 1 (vda at the backup), data 2 (vdb), booted in that order; the
// restore directory holds vda and vdb.
Facts stored_facts(std::int32_t type) {
    // The stored disks carry size_mib as a number (20480), while the current and created disk
    // lists below carry sizes as strings ("20480"), so a change to one kind of size needs the
    // matching change to the other.
    Facts facts;
    facts.restore_type = type;
    facts.directory = "/r";
    facts.stored.id = "51";
    facts.stored.disks = {{"1", "sys", 20480, "1"}, {"2", "data", 51200, "2"}};
    // The record gives stored disk 1 the image vda and disk 2 the image vdb. These are the same
    // devices the cases expect in the image column whenever a record is present.
    facts.record = std::vector<disk_record::Entry>{{"1", "sys", "vda", "qcow2", 1},
                                                   {"2", "data", "vdb", "raw", 2}};
    // Only types 1 and 2 get a list of the machine's current disks. For type 3 the optional stays
    // empty, which is why edits further down test f.current before changing it.
    if (type != 3) facts.current = {{"1", "sys", "20480", "1"}, {"2", "data", "51200", "2"}};
    // vm.config is in the directory but is not a disk image. The cases without a record rely on it
    // not being counted as one.
    facts.files = {{"vda", true}, {"vdb", true}, {"vm.config", true}};
    return facts;
}

// The created machine's disks 61 and 62 agree with stored disks 1 and 2 in name, size and boot
// order. A plan that matches them should write 1 to 61 and 2 to 62.
const std::vector<PlatformDisk> kCreated = {{"61", "sys", "20480", "1"},
                                            {"62", "data", "51200", "2"}};

// With the record gone, the plan has to find images through f.targets, or through the directory
// when no targets are set.
void no_record(Facts& f) {
    f.record.reset();
}

struct Case {
    const char* name;
    std::int32_t type;
    // Runs on the Facts after stored_facts has built them, so each case only states how it differs
    // from machine 51.
    std::function<void(Facts&)> facts;
    // When this is set, expect_plan checks nothing else, so disks, need and warnings in an error
    // case are never compared.
    std::string error;       // empty: a usable plan
    std::vector<Row> disks;  // in the plan's order
    // What the plan still needs before it can finish. The cases use kNothing, kTargets, kCreated
    // and kCreatedTargets.
    Need need;
    std::vector<std::string> warnings;
};

// Builds the facts for the case's type, applies the case's edit and runs disk_plan::plan once. It
// then compares each disk as a row of (stored id, image, written disk). The written id stays empty
// while no created machine is known, as in the type 1 cases that wait with kCreated.
void expect_plan(const Case& c) {
    Facts facts = stored_facts(c.type);
    c.facts(facts);
    const disk_plan::Plan plan = disk_plan::plan(facts);
    EXPECT_EQ(plan.error, c.error) << c.name;
    if (!c.error.empty()) return;
    std::vector<Row> disks;
    for (const auto& d : plan.disks) disks.emplace_back(d.stored.id, d.image, d.written);
    EXPECT_EQ(disks, c.disks) << c.name;
    EXPECT_EQ(plan.need, c.need) << c.name;
    EXPECT_EQ(plan.warnings, c.warnings) << c.name;
}

TEST(DiskPlan, ImagesOfTheStoredDisks) {
    // Gives disk 1 the target vdb and disk 2 the target vda, the reverse of the record. With a
    // record, the type 2 case shows the targets are ignored; without one, the images follow them.
    const auto swapped_targets = [](Facts& f) {
        f.targets = std::map<std::string, std::string>{{"1", "vdb"}, {"2", "vda"}};
    };
    const Case cases[] = {
        {"type 2, the record whatever the targets",
         2,
         swapped_targets,
         "",
         {{"1", "vda", "1"}, {"2", "vdb", "2"}},
         Need::kNothing,
         {}},
        {"type 2 without a record asks for the targets", 2, no_record, "", {}, Need::kTargets, {}},
        {"type 2 without a record, by the targets",
         2,
         [&](Facts& f) {
             // The order of these two steps does not matter: dropping the record leaves f.targets
             // alone, and the targets it then sets give disk 1 image vdb and disk 2 image vda.
             no_record(f);
             swapped_targets(f);
         },
         "",
         {{"1", "vdb", "1"}, {"2", "vda", "2"}},
         Need::kNothing,
         {}},
        {"type 1 waits for the created machine",
         1,
         [](Facts&) {},
         "",
         {{"1", "vda", ""}, {"2", "vdb", ""}},
         Need::kCreated,
         {}},
        {"type 1 names a disk the backup does not hold",
         1,
         [](Facts& f) {
             // Disk 3 is on the machine but not in the backup. The plan still succeeds and reports
             // it only as a warning.
             f.current->push_back({"3", "added", "1024", "3"});
         },
         "",
         {{"1", "vda", ""}, {"2", "vdb", ""}},
         Need::kCreated,
         {"The disk ID: 3 \"added\" of the VM 51 is not in the backup: it is deleted with the VM"}},
        {"record without a disk",
         2,
         [](Facts& f) { f.record->pop_back(); },
         "disk ID: 2 of the VM metadata is not in the disk record",
         {},
         Need::kNothing,
         {}},
        {"record with a disk more",
         3,
         [](Facts& f) {
             // Type 3 has no current disks, so this error comes from comparing the record with the
             // stored metadata alone.
             f.record->push_back({"3", "x", "vdc", "raw", 1});
         },
         "disk ID: 3 of the disk record is not a disk of the VM metadata",
         {},
         Need::kNothing,
         {}},
        {"record naming a disk otherwise",
         1,
         [](Facts& f) { (*f.record)[0].name = "data"; },
         "disk ID: 1 is named \"sys\" in the VM metadata and \"data\" in the disk record",
         {},
         Need::kNothing,
         {}},
        {"type 2, a stored disk gone from the machine",
         2,
         [](Facts& f) { f.current->pop_back(); },
         "disk ID: 2 is not a disk of the VM 51",
         {},
         Need::kNothing,
         {}},
        {"type 2, a size beyond any disk",
         2,
         [](Facts& f) { (*f.current)[1].size_mib = "99999999999999"; },
         "disk ID: 2 has a size that is not a plausible number of MiB: 99999999999999",
         {},
         Need::kNothing,
         {}},
        {"without a record, a missing image",
         1,
         [&](Facts& f) {
             // After the swap, disk 2 targets vda. Erasing vda therefore leaves disk 2, not disk
             // 1, without an image, and the path in the error joins directory "/r" with the
             // target.
             no_record(f);
             swapped_targets(f);
             f.files.erase("vda");
         },
         "no image of disk ID: 2 (target device vda) in the restore directory: /r/vda",
         {},
         Need::kNothing,
         {}},
        {"without a record, one target for two disks",
         2,
         [](Facts& f) {
             no_record(f);
             // Both disks point at vda. The error names the pair by stored ids 1 and 2.
             f.targets = std::map<std::string, std::string>{{"1", "vda"}, {"2", "vda"}};
         },
         "disks ID: 1 and 2 have the same target device vda",
         {},
         Need::kNothing,
         {}},
        {"without a record, a target that is no file name",
         2,
         [](Facts& f) {
             no_record(f);
             // "../x" is refused as a target because it is not a plain file name in the restore
             // directory.
             f.targets = std::map<std::string, std::string>{{"1", "vda"}, {"2", "../x"}};
         },
         "disk ID: 2 has a target device that is no file name: ../x",
         {},
         Need::kNothing,
         {}},
        {"type 3 without a record, fewer images than disks",
         3,
         [](Facts& f) {
             // No record and no targets: the plan counts images in the directory. One image (vda)
             // for two disks leaves disk 2 without one.
             no_record(f);
             f.files.erase("vdb");
         },
         "the restore directory holds 1 disk images for 2 disks; no image for disk ID: 2",
         {},
         Need::kNothing,
         {}},
        {"type 3 without a record, the metadata and a record are no images",
         3,
         [](Facts& f) {
             no_record(f);
             // vm.config and vm.disks are present but not counted as images, so the count is still
             // 1 and the error matches the case before.
             f.files = {{"vda", true}, {"vm.config", true}, {"vm.disks", true}};
         },
         "the restore directory holds 1 disk images for 2 disks; no image for disk ID: 2",
         {},
         Need::kNothing,
         {}},
    };
    for (const auto& c : cases) expect_plan(c);
}

TEST(DiskPlan, DisksOfTheCreatedMachine) {
    // Returns an edit that sets created machine 60 and its disk list. The list is captured by
    // value, so each case keeps its own copy.
    const auto created = [](std::vector<PlatformDisk> disks) {
        return [disks](Facts& f) {
            f.created_id = "60";
            f.created = disks;
        };
    };
    // Makes stored disk 2 a second "sys" of 20480 MiB, with the record renamed to match so the
    // name check passes. Only the boot orders, 1 and 2, still set the two disks apart.
    const auto twins = [](Facts& f) {
        f.stored.disks[1].name = "sys";
        f.stored.disks[1].size_mib = 20480;
        (*f.record)[1].name = "sys";
    };
    const std::string alike =
        "The disks ID: 1, 2 of the VM metadata agree in every field that the platform returns "
        "(name, size, boot order): the disks of the created VM 60 are matched to them in the "
        "order of its list";
    const Case cases[] = {
        {"type 1, in the stored order",
         1,
         created(kCreated),
         "",
         {{"1", "vda", "61"}, {"2", "vdb", "62"}},
         Need::kNothing,
         {}},
        {"type 3, listed the other way round",
         3,
         created({kCreated[1], kCreated[0]}),
         "",
         {{"1", "vda", "61"}, {"2", "vdb", "62"}},
         Need::kNothing,
         {}},
        {"one name and size, told apart by the boot order",
         1,
         [&](Facts& f) {
             twins(f);
             // The created list is reversed: 62 has boot order 2, so it goes to stored disk 2 even
             // though it is listed first.
             created({{"62", "sys", "20480", "2"}, {"61", "sys", "20480", "1"}})(f);
         },
         "",
         {{"1", "vda", "61"}, {"2", "vdb", "62"}},
         Need::kNothing,
         {}},
        {"alike in every field: by position, with a Warning",
         3,
         [&](Facts& f) {
             twins(f);
             // Now both stored disks have boot order 1 and agree in every field. Matching falls
             // back to list position: 62, listed first, is written from disk 1's image vda, and a
             // warning says so.
             f.stored.disks[1].boot_order = "1";
             created({{"62", "sys", "20480", "1"}, {"61", "sys", "20480", "1"}})(f);
         },
         "",
         {{"1", "vda", "62"}, {"2", "vdb", "61"}},
         Need::kNothing,
         {alike}},
        {"no boot orders: by name and size",
         1,
         [&](Facts& f) {
             // Created disks without boot orders are matched by name and size alone. That is
             // enough here because "sys" and "data" differ, so the reversed list still gives 61 to
             // disk 1.
             created({{"62", "data", "51200", ""}, {"61", "sys", "20480", ""}})(f);
         },
         "",
         {{"1", "vda", "61"}, {"2", "vdb", "62"}},
         Need::kNothing,
         {}},
        {"a disk too few",
         1,
         created({kCreated[0]}),
         "the created VM 60 has 1 disks where 2 were asked for",
         {},
         Need::kNothing,
         {}},
        {"a disk too many",
         3,
         created({kCreated[0], kCreated[1], {"63", "x", "1", "3"}}),
         "the created VM 60 has 3 disks where 2 were asked for",
         {},
         Need::kNothing,
         {}},
        {"a disk of another size",
         1,
         created({kCreated[0], {"62", "data", "1024", "2"}}),
         "the created VM 60 has the disk ID: 62 of 1024 MiB where the disk ID: 2 of 51200 MiB "
         "was asked for",
         {},
         Need::kNothing,
         {}},
        {"a disk of another name",
         3,
         created({{"61", "boot", "20480", "1"}, kCreated[1]}),
         "the created VM 60 has the disk ID: 61 named \"boot\" where the disk \"sys\" was asked "
         "for",
         {},
         Need::kNothing,
         {}},
        {"a disk of another boot order",
         1,
         created({kCreated[0], {"62", "data", "51200", "3"}}),
         "the created VM 60 has the disk ID: 62 of boot order 3 where the disk ID: 2 of boot "
         "order 2 was asked for",
         {},
         Need::kNothing,
         {}},
    };
    for (const auto& c : cases) expect_plan(c);
}

TEST(DiskPlan, AlikeDisksKeepTheirOrder) {
    // Stored: sys 1 and sys 2 of one size, then data 3; the created machine lists its disks
    // sorted otherwise. Among the alike disks, the first listed is the first stored.
    const auto three = [](std::string boot_sys, std::string boot_data) {
        return [=](Facts& f) {
            f.stored.disks = {{"1", "sys", 20480, boot_sys},
                              {"2", "sys", 20480, boot_sys},
                              {"3", "data", 51200, boot_data}};
            f.record = std::vector<disk_record::Entry>{{"1", "sys", "vda", "raw", 1},
                                                       {"2", "sys", "vdb", "raw", 2},
                                                       {"3", "data", "vdc", "raw", 3}};
            f.current = {{"1", "sys", "20480", boot_sys},
                         {"2", "sys", "20480", boot_sys},
                         {"3", "data", "51200", boot_data}};
            // Adds the third disk's image next to vda and vdb from stored_facts.
            f.files["vdc"] = true;
            f.created_id = "60";
            f.created = std::vector<PlatformDisk>{{"63", "data", "51200", boot_data},
                                                  {"61", "sys", "20480", boot_sys},
                                                  {"62", "sys", "20480", boot_sys}};
        };
    };
    const std::string alike =
        "The disks ID: 1, 2 of the VM metadata agree in every field that the platform returns "
        "(name, size%s): the disks of the created VM 60 are matched to them in the order of its "
        "list";
    // Fills the %s in the warning: "" gives "(name, size)", and ", boot order" gives "(name, size,
    // boot order)". The boot order is only named when the disks have one.
    const auto warning = [&](const char* boot) {
        std::string text = alike;
        return text.replace(text.find("%s"), 2, boot);
    };
    const std::vector<Row> matched = {{"1", "vda", "61"}, {"2", "vdb", "62"}, {"3", "vdc", "63"}};
    const Case cases[] = {
        {"type 1 without boot orders",
         1,
         three("", ""),
         "",
         matched,
         Need::kNothing,
         {warning("")}},
        {"type 3 without boot orders",
         3,
         three("", ""),
         "",
         matched,
         Need::kNothing,
         {warning("")}},
        {"type 1 with boot orders",
         1,
         three("1", "2"),
         "",
         matched,
         Need::kNothing,
         {warning(", boot order")}},
        {"type 3 with boot orders",
         3,
         three("1", "2"),
         "",
         matched,
         Need::kNothing,
         {warning(", boot order")}},
    };
    for (const auto& c : cases) expect_plan(c);
}

TEST(DiskPlan, OneDiskTwiceInTheMetadata) {
    // The stored metadata names disk 1 twice: refused before any change, whether the backup
    // holds a record (naming it once) or not.
    const auto twice = [](bool record) {
        return [record](Facts& f) {
            // Copies disk 1 over disk 2, so the metadata lists disk 1 twice. The record (with one)
            // or the targets (without) still look well formed.
            f.stored.disks[1] = f.stored.disks[0];
            if (!record) {
                f.record.reset();
                f.targets = std::map<std::string, std::string>{{"1", "vda"}, {"2", "vdb"}};
            } else {
                f.record->pop_back();
            }
            // Trimmed only when a current list exists, which is type 1 or 2; type 3 has none.
            if (f.current) f.current->pop_back();
        };
    };
    const std::string error = "disk ID: 1 appears twice in the VM metadata";
    // All six type and record combinations expect the same error. SCOPED_TRACE adds the type,
    // which the case name does not carry.
    for (const std::int32_t type : {1, 2, 3}) {
        for (const bool record : {true, false}) {
            const Case c{record ? "with a record" : "without a record",
                         type,
                         twice(record),
                         error,
                         {},
                         Need::kNothing,
                         {}};
            SCOPED_TRACE(type);
            expect_plan(c);
        }
    }
}

TEST(DiskPlan, NewMachineWhoseStoredDisksAreGone) {
    // Without a record, the platform no longer knowing the stored disks: the new machine's
    // disks go by the targets they get, read once it is created.
    const std::string gone =
        "The platform no longer knows the disks of the VM 51: the disks of the new VM 60 are "
        "restored from the images named after their own target devices";
    // The only target belongs to disk 9, which is not one of the stored disks 1 and 2. That makes
    // the stored disks count as unknown to the platform.
    const auto unknown = [](Facts& f) {
        no_record(f);
        f.targets = std::map<std::string, std::string>{{"9", "vda"}};
    };
    const auto created = [&](Facts& f) {
        unknown(f);
        f.created_id = "60";
        f.created = kCreated;
    };
    // The steps follow one another: first kCreated, then, with a created machine, kCreatedTargets
    // plus the warning, and finally rows whose images are the created disks' own targets, with an
    // empty stored id.
    const Case cases[] = {
        {"before the creation", 3, unknown, "", {}, Need::kCreated, {}},
        {"created, its targets not read", 3, created, "", {}, Need::kCreatedTargets, {gone}},
        {"by its own targets",
         3,
         [&](Facts& f) {
             created(f);
             f.created_targets = std::map<std::string, std::string>{{"61", "vdb"}, {"62", "vda"}};
         },
         "",
         {{"", "vdb", "61"}, {"", "vda", "62"}},
         Need::kNothing,
         {gone}},
        {"a target without its image",
         3,
         [&](Facts& f) {
             created(f);
             // 62 targets vdc, which the directory does not hold. The image check runs on the
             // created disk's id and target.
             f.created_targets = std::map<std::string, std::string>{{"61", "vda"}, {"62", "vdc"}};
         },
         "no image of disk ID: 62 (target device vdc) in the restore directory: /r/vdc",
         {},
         Need::kNothing,
         {}},
    };
    for (const auto& c : cases) expect_plan(c);
}

TEST(DiskPlan, UnknownRestoreType) {
    // Any type other than 1, 2 and 3 is refused. Only 4 is tried here.
    Facts facts = stored_facts(4);
    EXPECT_EQ(disk_plan::plan(facts).error, "unexpected restore type");
}

}  // namespace
