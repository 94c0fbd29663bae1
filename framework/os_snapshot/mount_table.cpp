/*
 * Reads /proc/self/mountinfo line by line into MountEntry values and silently drops any line that
 * does not parse. The other functions are linear scans over that vector, matching by exact mount
 * point, by path prefix or by mount id.
 */
#include "framework/os_snapshot/mount_table.h"

#include <sys/sysmacros.h>

#include <exception>
#include <fstream>
#include <sstream>

namespace {

bool is_octal_digit(char c) {
    return c >= '0' && c <= '7';
}

}  // namespace

std::string unescaped_mount_field(const std::string& field) {
    std::string result;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash counts as an escape only when three octal digits follow it; otherwise it is
        // copied as it is. For example, "a\040b" gives '0'*64 + '4'*8 + '0', which is 32, a blank,
        // so the result is "a b".
        if (field[i] == '\\' && i + 3 < field.size() && is_octal_digit(field[i + 1]) &&
            is_octal_digit(field[i + 2]) && is_octal_digit(field[i + 3])) {
            result += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                        (field[i + 3] - '0'));
            i += 3;
        } else {
            result += field[i];
        }
    }
    return result;
}

namespace {

// One line: "ID PARENT MAJOR:MINOR ROOT TARGET OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER".
bool parse_line(const std::string& line, MountEntry& entry) {
    std::istringstream fields(line);
    int parent = 0;
    std::string numbers, root, target, options, word;
    // The parent id, root and options are read only to move past them; none of them is stored.
    if (!(fields >> entry.id >> parent >> numbers >> root >> target >> options)) return false;
    unsigned major_number = 0, minor_number = 0;
    char colon = 0;
    std::istringstream pair(numbers);
    // "8:1" gives major 8 and minor 1; a pair without a colon rejects the whole line.
    if (!(pair >> major_number >> colon >> minor_number) || colon != ':') return false;
    // Reads the optional fields up to the "-" separator. Only "shared:N" is kept, a later one
    // overwrites an earlier one, and "shared:x" gives 0.
    while (fields >> word && word != "-") {
        if (word.compare(0, 7, "shared:") == 0) {
            try {
                entry.peer_group = std::stoi(word.substr(7));
            } catch (const std::exception&) {
                entry.peer_group = 0;
            }
        }
    }
    std::string type, source;
    // When the line runs out before a "-", word holds the last field read rather than "-", so the
    // line is rejected.
    if (word != "-" || !(fields >> type >> source)) return false;
    entry.device = makedev(major_number, minor_number);
    entry.target = unescaped_mount_field(target);
    entry.source = unescaped_mount_field(source);
    return true;
}

}  // namespace

std::optional<std::vector<MountEntry>> read_mount_table() {
    std::ifstream file("/proc/self/mountinfo");
    if (!file) return std::nullopt;
    std::vector<MountEntry> table;
    std::string line;
    while (std::getline(file, line)) {
        MountEntry entry;
        if (parse_line(line, entry)) table.push_back(entry);
    }
    // Reaching the end of the file sets only eof and fail, so bad() tells a real read error apart
    // from a normal finish.
    if (file.bad()) return std::nullopt;
    return table;
}

std::vector<MountEntry> mounts_at(const std::vector<MountEntry>& table,
                                  const std::string& directory) {
    std::vector<MountEntry> found;
    for (const auto& entry : table) {
        if (entry.target == directory) found.push_back(entry);
    }
    return found;
}

std::string mount_beneath(const std::vector<MountEntry>& table, const std::string& directory) {
    // "/" is kept as it is so that it does not become "//". For "/mnt" the prefix is "/mnt/":
    // "/mnt/a" matches, while "/mnt", "/mntx" and "/mnt/" do not, because the target must be
    // strictly longer than the prefix.
    const std::string prefix = directory == "/" ? directory : directory + "/";
    for (const auto& entry : table) {
        if (entry.target.size() > prefix.size() &&
            entry.target.compare(0, prefix.size(), prefix) == 0) {
            return entry.target;
        }
    }
    return "";
}

bool has_mount(const std::vector<MountEntry>& table, int id) {
    for (const auto& entry : table) {
        if (entry.id == id) return true;
    }
    return false;
}

// The pointer points into table and is valid only while that vector is neither changed nor
// destroyed.
const MountEntry* mount_with_id(const std::vector<MountEntry>& table, int id) {
    for (const auto& entry : table) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}
