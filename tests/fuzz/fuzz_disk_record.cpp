// The disk record ("vm.disks") as a restore reads it from the restore directory: the whole file
// is the input, read by disk_record::read. The seeds are records a backup writes and hand-made
// variants.
//
// Whatever the file holds, a record that is read is one a restore can act on: every image is a
// plain name in the restore directory, every format a plain word that can stand on a command
// line, every size above 0, no disk and no image twice; written again and read back, it is the
// same record.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "isp_vmmanager/disk_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<disk_record::Entry> entries;
    const std::string problem = disk_record::read(text, entries);
    if (!problem.empty()) {
        if (!entries.empty()) std::abort();  // a refused record leaves nothing behind
        return 0;
    }
    if (!disk_record::check_entries(entries).empty()) std::abort();
    for (const auto& entry : entries) {
        if (!disk_record::is_image_name(entry.image) || entry.image.find('/') != std::string::npos)
            std::abort();
        if (!disk_record::is_format_name(entry.format) || entry.virtual_size == 0) std::abort();
    }
    std::vector<disk_record::Entry> again;
    if (!disk_record::read(disk_record::write(entries), again).empty() || again != entries) {
        std::abort();
    }
    return 0;
}
