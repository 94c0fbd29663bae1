/*
 * Names each snapshot step for logs and test probes, and tells from the step alone whether a mount
 * made by this run may still exist.
 */
#include "framework/os_snapshot/snapshot_record.h"

const char* snapshot_step_name(SnapshotStep step) {
    switch (step) {
        case SnapshotStep::not_made:
            return "not made";
        case SnapshotStep::creating:
            return "creating";
        case SnapshotStep::created:
            return "created";
        case SnapshotStep::mounting:
            return "mounting";
        case SnapshotStep::mounted:
            return "mounted";
        case SnapshotStep::unmounting:
            return "unmounting";
        case SnapshotStep::unmounted:
            return "unmounted";
        case SnapshotStep::destroying:
            return "destroying";
        case SnapshotStep::gone:
            return "gone";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer; each
    // named step returns above.
    return "unknown";
}

bool SnapshotRecord::may_be_mounted() const {
    return step == SnapshotStep::mounting || step == SnapshotStep::mounted ||
           step == SnapshotStep::unmounting;
}
