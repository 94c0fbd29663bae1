/*
 * Checks the files a restore takes out of an archive before the platform is pointed at them.
 * check_file and read_file apply the same status rules through status_problem: a regular file, not
 * a symbolic link, with one name. check_file also accepts a file whose several names are all image
 * names in its own directory. read_size runs the qemu-img info command through the given runner,
 * parses its JSON answer and refuses images that lead to other files. check_contents compares that
 * size with the recorded one. Each returns a problem phrase, empty when the file is usable.
 */
#include "isp_vmmanager/restore/restore_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstring>

#include "common/bounded_json.h"
#include "common/file_descriptor.h"
#include "isp_vmmanager/disk_record.h"
#include "isp_vmmanager/host/disk_discovery.h"

namespace restore_image {

namespace json = boost::json;

namespace {

// The problem of a file with the status st, as check_file words it.
std::string status_problem(const struct stat& st) {
    // The status comes from lstat, so a symbolic link is seen as itself, not as its target.
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    // A shared file accepted by check_file never reaches this line, so here any second name is
    // refused.
    if (st.st_nlink != 1) return "has other names (hard links)";
    return std::string();
}

std::string error_text(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Whether the object of qemu-img's answer at key names another file.
bool names_file(const json::object& object, const char* key) {
    const json::value* value = object.if_contains(key);
    // Any present value other than an empty string counts as naming a file: "backing-filename": ""
    // passes, but null or a number refuses the image.
    return value != nullptr && !(value->is_string() && value->get_string().empty());
}

}  // namespace

namespace {

// The number of names in directory that can be images (disk_record::is_image_name) of the
// file with the status st.
std::size_t image_names_of(const std::string& directory, const struct stat& st) {
    // A listing error ends the loop and leaves ec set, which the return below turns into a count
    // of 0.
    boost::system::error_code ec;
    std::size_t names = 0;
    for (boost::filesystem::directory_iterator it(directory, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat other {};
        // Names are matched by device and inode, and lstat keeps a symbolic link in the directory
        // from counting as a name of the file.
        if (disk_record::is_image_name(name) && ::lstat(it->path().c_str(), &other) == 0 &&
            other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
            ++names;
        }
    }
    // A count of 0 never equals a link count above 1, so a directory that can't be listed gets the
    // file refused.
    return ec ? 0 : names;
}

}  // namespace

std::string check_file(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return error_text("can't be read", errno);
    // Two identical disks may come back from a deduplicating archiver as two names of one file:
    // usable while every name of it is an image of this directory.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1 &&
        image_names_of(boost::filesystem::path(path).parent_path().string(), st) == st.st_nlink) {
        return std::string();
    }
    return status_problem(st);
}

std::string read_file(const std::string& path, std::size_t max_bytes, std::string& text,
                      bool& missing) {
    missing = false;
    // Non-blocking: opening a FIFO for reading would wait for a writer.
    kv_files::FileDescriptor fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        const int error = errno;
        if (error == ENOENT) {
            missing = true;
            return std::string();
        }
        return error == ELOOP ? "is a symbolic link" : error_text("can't be opened", error);
    }
    struct stat st {};
    // fstat on the open descriptor checks the file actually opened, not whatever the path names by
    // then.
    if (::fstat(fd.get(), &st) != 0) return error_text("can't be read", errno);
    std::string problem = status_problem(st);
    if (!problem.empty()) return problem;
    // The size is checked up front and again while reading, which catches a file that grows after
    // fstat.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        return "is larger than " + std::to_string(max_bytes) + " bytes";
    }
    std::string read;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return error_text("can't be read", errno);
        if (got == 0) break;
        read.append(buffer, static_cast<std::size_t>(got));
        if (read.size() > max_bytes)
            return "is larger than " + std::to_string(max_bytes) + " bytes";
    }
    // text is assigned only on success and is left untouched for every problem.
    text = std::move(read);
    return std::string();
}

std::string read_size(const std::string& path, const std::string& format, const CommandRunner& run,
                      std::uint64_t& size) {
    const std::string cmd = disk_discovery::image_info_command(path, format);
    std::string out;
    if (run(cmd, out) != 0) {
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return "can't be read by qemu-img as " + format + ": " + out;
    }
    json::error_code error;
    const json::value info = json::parse(out, error, {}, kv_json::parse_options());
    if (error || !info.is_object()) return "gets an answer from qemu-img that is no JSON object";
    const json::object& object = info.get_object();
    const json::value* virtual_size = object.if_contains("virtual-size");
    // A whole size may be stored as int64 or uint64; a double is refused.
    if (virtual_size == nullptr || !(virtual_size->is_uint64() || virtual_size->is_int64())) {
        return "has no virtual size in the answer of qemu-img";
    }
    if (names_file(object, "backing-filename") || names_file(object, "full-backing-filename")) {
        return "has a backing file";
    }
    const json::value* specific = object.if_contains("format-specific");
    if (specific != nullptr && specific->is_object()) {
        const json::value* data = specific->get_object().if_contains("data");
        if (data != nullptr && data->is_object() && names_file(data->get_object(), "data-file")) {
            return "has an external data file";
        }
    }
    // This test comes after the backing-file and data-file tests, so those are reported first.
    if (virtual_size->is_int64() && virtual_size->get_int64() < 0) {
        return "has the virtual size " + json::serialize(*virtual_size) + " bytes read as " +
               format;
    }
    // The value was checked to be non-negative, so the conversion keeps it unchanged.
    size = virtual_size->to_number<std::uint64_t>();
    return std::string();
}

std::string check_contents(const std::string& path, const std::string& format, std::uint64_t size,
                           const CommandRunner& run) {
    std::uint64_t read = 0;
    std::string problem = read_size(path, format, run, read);
    if (!problem.empty()) {
        // A negative size is told against the size recorded, as any other.
        if (problem.rfind("has the virtual size ", 0) == 0) {
            problem += " where the backup recorded " + std::to_string(size);
        }
        return problem;
    }
    // Example: recorded 10737418240 and read 10737418752 gives "has the virtual size 10737418752
    // bytes read as raw where the backup recorded 10737418240".
    if (read != size) {
        return "has the virtual size " + std::to_string(read) + " bytes read as " + format +
               " where the backup recorded " + std::to_string(size);
    }
    return std::string();
}

}  // namespace restore_image
