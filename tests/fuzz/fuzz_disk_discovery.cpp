// Disk discovery of one disk: what virsh's block list and qemu-img's image information say,
// read through disk_discovery::discover_disk with a command runner that answers from the input.
//
// The input is cut into sections at lines "%%": the disk's platform id and name ("41 chain"),
// virsh's block list of the domain, then qemu-img's JSON answer for each image of the chain in
// turn. The runner passes them through the grep that the real command lines pipe them into.
// The domain XML gives each disk of the block list the format raw when its source ends in
// ".raw", else qcow2.
// "@DIR@" stands for a scratch folder that holds image files of the names the real stack uses
// (capture_host_seeds.py), so that a chain can be followed on real files.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "isp_vmmanager/host/disk_discovery.h"

namespace fs = boost::filesystem;

namespace {

const char* const kDomain = "kvtb-fuzzseeds";
const char* const kPlaceholder = "@DIR@";

// The scratch folder with the images of the seeds; removed when the run ends.
class ImageFolder {
  public:
    ImageFolder() {
        const std::string& path = folder_.path();
        for (const char* sub : {"real", "links"}) fs::create_directory(path + "/" + sub);
        for (const char* name :
             {"41_chain.qcow2", "41_chain.base.raw", "42_single.qcow2", "43_rel.qcow2",
              "43_rel.base.qcow2", "real/44_target.qcow2", "45_raw.raw"}) {
            std::ofstream file(path + "/" + name);
            if (!file) fuzz_support::fail(name);
        }
        fs::create_symlink("../real/44_target.qcow2", path + "/links/44_link.qcow2");
        fs::create_symlink("loop.qcow2", path + "/links/loop.qcow2");
    }

    const std::string& path() const { return folder_.path(); }

  private:
    fuzz_support::ScratchFolder folder_;
};

ImageFolder* images = nullptr;

// The lines of text that hold pattern, as grep -F prints them; false when none does.
bool grep(const std::string& text, const std::string& pattern, std::string& out) {
    std::istringstream in(text);
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find(pattern) == std::string::npos) continue;
        out += line + "\n";
        found = true;
    }
    return found;
}

// Answers the commands of one discovery from the sections of the input.
class Answers {
  public:
    Answers(std::vector<std::string> sections, std::string id_name)
        : sections_(std::move(sections)), id_name_(std::move(id_name)) {}

    int run(const std::string& cmd, std::string& out) {
        if (cmd == disk_discovery::block_list_command(kDomain, id_name_)) {
            return grep(section(1), id_name_, out) ? 0 : 1;
        }
        if (cmd == disk_discovery::domain_xml_command(kDomain)) {
            out += domain_xml(section(1));
            return 0;
        }
        const std::string path = quoted_after(cmd, " --force-share ");
        const std::string format = quoted_after(cmd, " info -f ");
        if (cmd.find(" | ") != std::string::npos) {
            // The backing-file query of the next image: a command that asks for anything else
            // is a fault of the discovery, which runs only these four.
            const std::string answer = section(next_image_++);
            if (cmd != disk_discovery::backing_file_command(path, format)) std::abort();
            return grep(answer, "full-backing-filename", out) ? 0 : 1;
        }
        if (cmd != disk_discovery::image_info_command(path, format)) std::abort();
        out += section(next_image_ - 1);
        return section(next_image_ - 1).empty() ? 1 : 0;
    }

  private:
    std::string section(std::size_t index) const {
        return index < sections_.size() ? sections_[index] : std::string();
    }

    // The XML of a domain whose disks are those of the block list.
    static std::string domain_xml(const std::string& block_list) {
        std::string xml = "<domain><devices>";
        std::istringstream in(block_list);
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string type, device, target, source;
            if (!(words >> type >> device >> target >> source)) continue;
            const bool raw =
                source.size() >= 4 && source.compare(source.size() - 4, 4, ".raw") == 0;
            xml += "<disk><driver type='" + std::string(raw ? "raw" : "qcow2") +
                   "'/><target dev='" + target + "'/></disk>";
        }
        return xml + "</devices></domain>";
    }

    // The shell word of a qemu-img command after marker, its quoting undone: a plain word up to
    // the next blank, or a single-quoted one with '\'' for each inner quote.
    static std::string quoted_after(const std::string& cmd, const std::string& marker) {
        const std::size_t begin = cmd.find(marker);
        if (begin == std::string::npos) std::abort();
        std::size_t i = begin + marker.size();
        if (i >= cmd.size() || cmd[i] != '\'') return cmd.substr(i, cmd.find(' ', i) - i);
        std::string word;
        for (++i; i < cmd.size(); ++i) {
            if (cmd.compare(i, 4, "'\\''") == 0) {
                word += '\'';
                i += 3;
            } else if (cmd[i] == '\'') {
                return word;
            } else {
                word += cmd[i];
            }
        }
        std::abort();
    }

    std::vector<std::string> sections_;
    std::string id_name_;
    std::size_t next_image_ = 2;
};

void remove_images() {
    delete images;
    images = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::drop_output();
    images = new ImageFolder();
    std::atexit(remove_images);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text = fuzz_support::text_of(data, size);
    for (std::size_t at = text.find(kPlaceholder); at != std::string::npos;
         at = text.find(kPlaceholder, at + images->path().size())) {
        text.replace(at, std::string(kPlaceholder).size(), images->path());
    }
    std::vector<std::string> sections = fuzz_support::sections(text, "%%\n");
    std::istringstream head(sections[0]);
    disk_info disk;
    head >> disk.id >> disk.name;
    Answers answers(std::move(sections), disk.id + "_" + disk.name);
    disk_discovery::discover_disk(
        kDomain, disk,
        [&answers](const std::string& cmd, std::string& out) { return answers.run(cmd, out); });
    return 0;
}
