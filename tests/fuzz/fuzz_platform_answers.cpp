// The platform's answers: the input is the body of every answer to the REST client's requests
// after its login. Each platform operation reads it in turn, through the real request cycle,
// with the transfer replaced by one that answers from the input: first with HTTP 200, then
// with error statuses whose body the cycle reads as an error object. The client asks for
// machine 101, disk 1001 and task 9001, as the stand-in platform numbers them
// (capture_standin_seeds.py).

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_platform.h"
#include "fuzz_support.h"
#include "isp_vmmanager/platform/curlapi.h"

namespace {

using fuzz_support::AnsweringPlatform;

fuzz_support::MemoryFile* saved = nullptr;

std::string read_back(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A metadata text that was kept is the "metadata" member of the answer.
void check_saved_metadata(AnsweringPlatform& platform, const std::string& answer) {
    saved->hold(nullptr, 0);
    if (platform.save_VM_config(saved->path()) != 0) std::abort();
    boost::json::error_code error;
    const boost::json::value kept = boost::json::parse(read_back(saved->path()), error);
    if (error) std::abort();
    const boost::json::value whole = boost::json::parse(answer, error);
    if (error || !whole.is_object()) std::abort();
    const auto* metadata = whole.as_object().if_contains("metadata");
    if (metadata == nullptr) std::abort();
    if (*metadata == kept) return;
    // Not the platform's own text: the member written anew, whose numbers of floating point
    // the parser may read back a unit in the last place away.
    const boost::json::value anew = boost::json::parse(boost::json::serialize(*metadata), error);
    if (error || anew != kept) std::abort();
}

void read_every_answer(AnsweringPlatform& platform, const std::string& answer) {
    std::string text, other;
    std::uint64_t number = 0;
    platform.version(text, other);
    platform.get_node_info(text, number);
    std::vector<std::pair<std::uint64_t, std::string>> storages;
    platform.get_node_storages(storages);
    std::vector<ips_vmmanager_vm_info> machines;
    platform.get_VM_list(machines);
    boost::property_tree::ptree metadata;
    if (platform.get_VM_config("101", metadata) == 0) check_saved_metadata(platform, answer);
    try {
        platform.get_value_from_VM_config("101", "name");
    } catch (const boost::property_tree::ptree_error&) {
        // a missing key or a text that is no JSON: the caller reports it
    }
    platform.create_VM("{}", text, other);
    platform.start_VM("101", text);
    platform.stop_VM("101", text);
    platform.delete_VM("101", text);
    platform.get_task_state("9001", text);
    std::map<std::string, std::string> targets;
    platform.get_disk_targets(targets);
    platform.get_disk_size("101", "1001", number);
    platform.restore_image("1001", "/tmp/1001.img", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::drop_output();
    saved = new fuzz_support::MemoryFile();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string answer = fuzz_support::text_of(data, size);
    AnsweringPlatform platform;
    platform.answer("{\"token\":\"fuzz-token\"}", 200);
    if (platform.login() != 0) std::abort();
    platform.answer(answer, 200);
    read_every_answer(platform, answer);
    for (long status : {400L, 500L}) {
        std::string task;
        platform.answer(answer, status);
        platform.start_VM("101", task);
    }
    return 0;
}
