#include "isp_vmmanager/host/disk_discovery.h"

#include <boost/algorithm/string.hpp>
#include <boost/algorithm/string/trim_all.hpp>
#include <boost/filesystem.hpp>
#include <cctype>
#include <exception>
#include <set>
#include <sstream>

#include "common/bounded_json.h"
#include "common/error_text.h"
#include "common/kv_logger.h"
#include "common/shell_quote.h"
#include "isp_vmmanager/host/disk_driver_format.h"
#include "isp_vmmanager/host/domain_disks.h"
#include "isp_vmmanager/host/host_tools.h"

namespace fs = boost::filesystem;

namespace disk_discovery {

namespace {

const char* const kSig = "curlAPI::get_real_disk_path: ";

void log_error(const std::string& text) {
    KvLogStream(KvLogLvl::Error) << text << std::endl;
}

// The text after the first three blank-separated fields of a line, trimmed; empty when the
// line has fewer than four fields.
std::string source_field(const std::string& line) {
    std::istringstream in(line);
    std::string skipped;
    for (int i = 0; i < 3; ++i) {
        if (!(in >> skipped)) return "";
    }
    std::string rest;
    std::getline(in, rest, '\0');
    boost::trim(rest);
    return rest;
}

// qemu-img's full-backing-filename line made into "name: path" (the tool prints the value in
// double quotes followed by a comma).
std::string process_backing_output(std::string out) {
    if (out.empty()) return out;
    boost::trim_all(out);
    boost::erase_all(out, "\n");
    boost::erase_all(out, "\"");
    if (!out.empty()) out.pop_back();
    return out;
}

// Identity of an existing image for the loop test: its canonical path.
std::string image_identity(const std::string& path) {
    return fs::canonical(path).string();
}

}  // namespace

std::string block_list_command(const std::string& domain, const std::string& id_name) {
    const std::string grep = kv_utils_common::is_shell_plain(id_name)
                                 ? id_name
                                 : "-F -e " + kv_utils_common::shell_quote(id_name);
    return std::string(host_tools::kLangC) + host_tools::kVirsh + " domblklist " +
           kv_utils_common::shell_quote(domain) + " --details | grep " + grep;
}

std::string backing_file_command(const std::string& path, const std::string& format) {
    return std::string(host_tools::kQemuImg) + " info -f " + kv_utils_common::shell_quote(format) +
           " --force-share " + kv_utils_common::shell_single_quoted(path) + " --output=json | " +
           host_tools::kGrep + " 'full-backing-filename'";
}

std::string domain_xml_command(const std::string& domain) {
    return std::string(host_tools::kLangC) + host_tools::kVirsh + " dumpxml " +
           kv_utils_common::shell_quote(domain);
}

bool source_names_disk(const std::string& source, const std::string& id_name) {
    if (id_name.empty()) return false;
    const auto bounds = [&source](std::size_t at) {
        return at >= source.size() || std::isalnum(static_cast<unsigned char>(source[at])) == 0;
    };
    for (auto at = source.find(id_name); at != std::string::npos;
         at = source.find(id_name, at + 1)) {
        if ((at == 0 || bounds(at - 1)) && bounds(at + id_name.size())) return true;
    }
    return false;
}

std::vector<std::string> lines_naming_disk(const std::string& output, const std::string& id_name,
                                           std::vector<std::string>* rejected) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (source_names_disk(source_field(line), id_name)) {
            lines.push_back(line);
        } else if (rejected != nullptr && !boost::trim_copy(line).empty()) {
            rejected->push_back(line);
        }
    }
    return lines;
}

std::string image_info_command(const std::string& path, const std::string& format) {
    return std::string(host_tools::kQemuImg) + " info -f " + kv_utils_common::shell_quote(format) +
           " --force-share " + kv_utils_common::shell_single_quoted(path) + " --output=json";
}

// qemu-img's whole answer for an image read in its format; false (logged) when it cannot read
// the image that way.
static bool read_image_info(const std::string& path, const std::string& format,
                            const CommandRunner& run, std::string& info) {
    const std::string cmd = image_info_command(path, format);
    if (run(cmd, info) == 0) return true;
    log_error(kSig + std::string("qemu-img can't read image: ") + path + " command: " + cmd);
    log_error(info);
    return false;
}

// The format that an image's answer records for its backing file; empty when none is recorded.
static std::string recorded_backing_format(const std::string& info) {
    return kv_json::read_tree(info).get<std::string>("backing-filename-format", "");
}

// The source image's format and the disk's virtual size, from qemu-img's answer for it.
static bool read_top_image(const std::string& info, const std::string& format,
                           kvm_device_info& dev) {
    boost::optional<std::uint64_t> size;
    try {
        size = kv_json::read_tree(info).get_optional<std::uint64_t>("virtual-size");
    } catch (const std::exception&) {
        size.reset();
    }
    if (!size || *size == 0) {
        log_error(kSig + std::string("qemu-img gives no virtual size for image: ") + dev.source);
        return false;
    }
    dev.format = format;
    dev.virtual_size = *size;
    return true;
}

// The backing file's name, whole, as an image's answer gives it; empty when it gives none or
// is no JSON.
static std::string recorded_backing_file(const std::string& info) {
    try {
        return kv_json::read_tree(info).get<std::string>("full-backing-filename", "");
    } catch (const std::exception&) {
        return "";
    }
}

// The external data file that an image's answer names (a qcow2 image whose guest data lies in
// another file); empty when it names none or is no JSON.
static std::string recorded_data_file(const std::string& info) {
    try {
        return kv_json::read_tree(info).get<std::string>("format-specific.data.data-file", "");
    } catch (const std::exception&) {
        return "";
    }
}

bool walk_backing_chain(kvm_device_info& dev, const std::string& format, const CommandRunner& run) {
    std::set<std::string> seen;
    std::string p = dev.source;
    std::string p_format = format;
    while (p != "-") {
        if (!fs::exists(p)) {
            log_error(kSig + std::string("Can't find file: ") + p);
            return false;
        }
        if (fs::is_symlink(p)) p = fs::canonical(p).string();
        if (!seen.insert(image_identity(p)).second) {
            log_error(kSig + std::string("backing chain loops back to: ") + p);
            return false;
        }
        dev.backing_chain.push_back(p);

        const std::string cmd = backing_file_command(p, p_format);
        std::string out;
        const int status = run(cmd, out);
        out = process_backing_output(out);
        // A failing qemu-img must not pass for "no backing file" and cut the chain short, so
        // the image is read whole too; its answer records the backing file's format.
        std::string info;
        if (!read_image_info(p, p_format, run, info)) return false;
        const std::string data_file = recorded_data_file(info);
        if (!data_file.empty()) dev.data_files.emplace_back(p, data_file);
        const bool top = dev.backing_chain.size() == 1;
        if (status != 0) return !top || read_top_image(info, p_format, dev);
        const std::string backing = recorded_backing_file(info);
        if (backing.empty()) {
            log_error("Can't find backing filename. Command: " + cmd + " Result: " + out);
            return false;
        }
        if (top && !read_top_image(info, p_format, dev)) return false;
        p_format = recorded_backing_format(info);
        if (p_format.empty()) {
            log_error(kSig + std::string("the format of the backing file ") + backing + " of " + p +
                      " is not recorded; the file is not followed");
            return false;
        }
        p = backing;
    }
    return true;
}

bool read_block_line(const std::string& line, kvm_device_info& dev) {
    std::string text = line;
    boost::erase_all(text, "\n");
    std::istringstream fields(text);
    std::string word;
    for (int i = 0; i < 3 && fields >> word; ++i) {
        if (i == 0 && !disk_codes::source_type_code(word, dev.source_type)) {
            log_error(std::string(host_tools::kVirsh) + " returned wrong type: " + word);
            return false;
        }
        if (i == 1 && !disk_codes::device_type_code(word, dev.device_type)) {
            log_error(kSig + std::string(host_tools::kVirsh) + " returned wrong device: " + word);
            return false;
        }
        if (i == 2) dev.target_dev = word;
    }
    // the source is the rest of the line: a path may hold blanks of its own
    std::string source;
    std::getline(fields, source, '\0');
    boost::trim(source);
    if (!source.empty()) dev.source = source;
    return true;
}

// The chain of a disk held in files, from its format in the domain XML on; a network disk and
// a disk without a source have none.
static bool read_image_chain(const std::string& domain, kvm_device_info& dev,
                             const CommandRunner& run) {
    if (dev.source_type == disk_codes::Network || dev.source.empty() || dev.source == "-") {
        return true;
    }
    const std::string cmd = domain_xml_command(domain);
    std::string xml;
    if (run(cmd, xml) != 0) {
        log_error(kSig + std::string("command: ") + cmd);
        log_error(xml);
        return false;
    }
    const std::string format = disk_driver_format::of_target(xml, dev.target_dev);
    if (format.empty()) {
        log_error(kSig + std::string("the domain ") + domain + " gives no format for its disk " +
                  dev.target_dev + ": " + dev.source);
        return false;
    }
    return walk_backing_chain(dev, format, run);
}

// The --base option of a commit of the disk on target into the image under its overlay: the
// image by its index in the chain when libvirt gives one (virsh finds a network image by no
// name of its own), else by its file; a network image without an index is taken as the
// bottom of the chain, where a commit without --base ends.
static std::string commit_base(const std::string& target, const domain_disks::Backing& under) {
    if (!under.index.empty()) {
        return " --base " + kv_utils_common::shell_quote(target + "[" + under.index + "]");
    }
    if (under.type == "network") return "";
    return " --base " + kv_utils_common::shell_quote(under.source);
}

// When the disk's own file lies under an overlay (a snapshot that a backup left uncommitted),
// the block list names the overlay instead: says so, with the way back.
static void explain_overlay(const std::string& domain, const std::string& id_name,
                            const CommandRunner& run) {
    std::string xml;
    std::vector<domain_disks::Disk> disks;
    if (run(domain_xml_command(domain), xml) != 0 || !domain_disks::read(xml, disks)) return;
    for (const auto& found : disks) {
        for (const auto& under : found.backing) {
            if (!source_names_disk(under.source, id_name)) continue;
            log_error(kSig + std::string("the disk ") + id_name + " (target " + found.target +
                      ") of " + domain + " is not on its own file " + under.source +
                      " but on the overlay " + found.source +
                      ", a snapshot that was not committed (an earlier backup that did not "
                      "finish leaves one): commit it into the disk (virsh blockcommit " +
                      kv_utils_common::shell_quote(domain) + " " +
                      kv_utils_common::shell_quote(found.target) +
                      commit_base(found.target, under) +
                      " --active --pivot), remove the overlay files, then back up again");
            return;
        }
    }
}

int discover_disk(const std::string& domain, disk_info& disk, const CommandRunner& run) {
    try {
        const std::string id_name = disk.id + "_" + disk.name;
        const std::string cmd = block_list_command(domain, id_name);
        std::string out;
        const int status = run(cmd, out);
        std::vector<std::string> rejected;
        const auto lines =
            status == 0 ? lines_naming_disk(out, id_name, &rejected) : std::vector<std::string>{};
        if (lines.empty()) {
            for (const auto& line : rejected) {
                log_error(kSig + std::string("the source of this line does not name ") + id_name +
                          " as a whole word (set off by a character other than a letter or "
                          "digit, or by the path's ends): " +
                          boost::trim_copy(line));
            }
            log_error(kSig + std::string("command: ") + cmd);
            if (!boost::trim_copy(out).empty()) log_error(out);
            explain_overlay(domain, id_name, run);
            return 0;
        }
        if (lines.size() > 1) {
            log_error(kSig + std::to_string(lines.size()) + " disks of " + domain +
                      " have a source named " + id_name + ", command: " + cmd);
            log_error(out);
            return 0;
        }
        if (!read_block_line(lines.front(), disk.device)) return 0;
        return read_image_chain(domain, disk.device, run) ? 1 : 0;
    } catch (const std::exception& e) {
        log_error(kSig + korvessa::error_text(e));
        return 0;
    }
}

}  // namespace disk_discovery
