// The platform operations of the REST client: one request each through the request cycle, the
// answer read as JSON and the few values the module needs handed back.

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common/bounded_json.h"
#include "common/error_text.h"
#include "common/file_descriptor.h"
#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "isp_vmmanager/platform/curlapi.h"
#include "isp_vmmanager/platform/vm_list_reader.h"

namespace pt = boost::property_tree;

namespace {

// Each operation's name as written at the start of its error messages.
const char* const kVersionSig = "int curlAPI::version(std::string&, std::string&)";
const char* const kNodeInfoSig = "int curlAPI::get_node_info(std::string&, uint64_t&)";
const char* const kNodeStoragesSig =
    "int curlAPI::get_node_storages(std::vector<std::pair<long unsigned int, "
    "std::__cxx11::basic_string<char> > >&)";
const char* const kVmListSig = "int curlAPI::get_VM_list(std::vector<ips_vmmanager_vm_info>&)";
const char* const kVmConfigSig =
    "int curlAPI::get_VM_config(const string&, boost::property_tree::ptree&)";
const char* const kSaveConfigSig = "int curlAPI::save_VM_config(const string&) const";
const char* const kCreateSig = "int curlAPI::create_VM(const string&, std::string&, std::string&)";
const char* const kManipulateSig =
    "int curlAPI::manipulate_host(const HostActionType&, const string&, std::string&)";
const char* const kTaskStateSig = "bool curlAPI::get_task_state(std::string, std::string&)";
const char* const kTargetsSig =
    "int curlAPI::get_disk_targets(std::map<std::string, std::string>&)";
const char* const kDiskSizeSig =
    "int curlAPI::get_disk_size(const string&, const string&, uint64_t&)";
const char* const kRestoreImageSig =
    "int curlAPI::restore_image(const string&, const string&, std::string&)";

// The member name with its quotes, searched as text in the metadata answer; its length plus one
// steps over the name and the character after it.
const std::string kMetadataPattern = "\"metadata\"";

// Runs body and turns its property-tree and other errors into the operation's messages and
// failure result.
template <class Result, class Body>
Result guarded(const char* signature, Result failure, Body body) {
    // Only exceptions are turned into failure: a body that returns a failure value itself passes
    // it through unchanged. ptree_error is caught before std::exception, from which it derives, so
    // missing keys and bad values get their own message.
    try {
        return body();
    } catch (const pt::ptree_error& e) {
        KvLogStream(KvLogLvl::Error) << signature << ": ptree exception: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        KvLogStream(KvLogLvl::Error)
            << signature << ": exception: " << korvessa::error_text(e) << std::endl;
    }
    return failure;
}

// Every operation reads its answer into a property tree through this one reader.
pt::ptree parse_json(const std::string& text) {
    return kv_json::read_tree(text);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The first node of the list whose "ip" is one of this host's addresses; null when none is.
const pt::ptree* local_node(const pt::ptree& answer, const std::vector<std::string>& addresses) {
    // get_child throws when the answer has no list, and a node without an ip throws too, so a
    // malformed entry ends the search with an error instead of being skipped.
    for (const auto& entry : answer.get_child("list")) {
        if (contains(addresses, entry.second.get<std::string>("ip"))) return &entry.second;
    }
    return nullptr;
}

// The value of a member, or the property tree's error for its path.
std::string member(std::optional<std::string>& value, const char* path) {
    // Moves the value out, so each member is read once; an absent one raises the same error a
    // property-tree lookup would, and guarded logs it as a ptree exception.
    if (!value) throw pt::ptree_bad_path("No such node", pt::ptree::path_type(path));
    return std::move(*value);
}

// Whether text is JSON with the value expected.
bool same_json(const std::string& text, const boost::json::value& expected) {
    // A parse error yields false rather than an exception, so any text can be compared.
    boost::json::error_code error;
    const boost::json::value value = boost::json::parse(text, error, {}, kv_json::parse_options());
    return !error && value == expected;
}

}  // namespace

int curlAPI::version(std::string& panel, std::string& version) {
    // Fails with 1 both when the request fails and when the answer lacks version or panel, the
    // latter through guarded.
    if (process_curl_api_request("/vm/v3/version", RequestType::Get, "", false) != 0) {
        KvLogStream(KvLogLvl::Error) << "Unable to get version\n";
        return 1;
    }
    return guarded(kVersionSig, 1, [&] {
        const pt::ptree answer = parse_json(response_stream.str());
        version = answer.get<std::string>("version");
        panel = answer.get<std::string>("panel");
        return 0;
    });
}

int curlAPI::get_node_info(std::string& ip, uint64_t& id) {
    if (process_curl_api_request("/vm/v3/node", RequestType::Get, "", false) != 0) {
        KvLogStream(KvLogLvl::Error) << "Unable to get node info\n";
        return 1;
    }
    return guarded(kNodeInfoSig, 1, [&] {
        const pt::ptree answer = parse_json(response_stream.str());
        // This host's node is the first list entry whose ip is among the local IPv4 addresses; a
        // runtime_error from reading the interfaces is caught by guarded and gives 1.
        const pt::ptree* node = local_node(answer, get_ip_addresses_list());
        if (node == nullptr) {
            KvLogStream(KvLogLvl::Error)
                << kNodeInfoSig << ": unable to find info about current node\n";
            return 1;
        }
        ip = node->get<std::string>("ip");
        id = node->get<uint64_t>("id");
        return 0;
    });
}

int curlAPI::get_node_storages(std::vector<std::pair<uint64_t, std::string>>& storages) {
    // The same request as get_node_info, sent anew. storages is appended to, not cleared, and
    // after an error partway through the list the storages already read stay in it.
    if (process_curl_api_request("/vm/v3/node", RequestType::Get, "", false) != 0) {
        KvLogStream(KvLogLvl::Error) << "Unable to get node storages info\n";
        return 1;
    }
    return guarded(kNodeStoragesSig, 1, [&] {
        const pt::ptree answer = parse_json(response_stream.str());
        const pt::ptree* node = local_node(answer, get_ip_addresses_list());
        if (node == nullptr) {
            KvLogStream(KvLogLvl::Error)
                << kNodeStoragesSig << ": unable to find info about current node\n";
            return 1;
        }
        for (const auto& storage : node->get_child("storages")) {
            std::string name = storage.second.get<std::string>("name");
            const auto id = storage.second.get<uint64_t>("id");
            storages.emplace_back(id, std::move(name));
        }
        return 0;
    });
}

int curlAPI::get_VM_list(std::vector<ips_vmmanager_vm_info>& list) {
    if (process_curl_api_request("/vm/v3/host", RequestType::Get, "", false) != 0) {
        KvLogStream(KvLogLvl::Error) << "Unable to get VM list\n";
        return 1;
    }
    return guarded(kVmListSig, 1, [&] {
        const std::string text = response_stream.str();
        vm_list_reader::Answer answer;
        // A text the fast reader refuses goes to the property tree, which reports the error.
        if (!vm_list_reader::read(text, answer))
            answer = vm_list_reader::from_tree(parse_json(text));
        // Either reader may give an answer with no list member; that fails with the same error a
        // missing list would raise in the property tree.
        if (!answer.has_list)
            throw pt::ptree_bad_path("No such node", pt::ptree::path_type("list"));
        const std::vector<std::string> addresses = get_ip_addresses_list();
        const std::string nodename = kv_utils_common::get_nodename();
        for (auto& entry : answer.entries) {
            ips_vmmanager_vm_info vm;
            const std::string node_ip = member(entry.node_ip_addr, "node.ip_addr");
            vm.real_host = contains(addresses, node_ip) ? nodename : node_ip;
            // A missing member throws and fails the whole call, but machines already pushed stay
            // in list.
            vm.account = member(entry.account_email, "account.email");
            vm.id = member(entry.id, "id");
            vm.name = member(entry.name, "name");
            vm.domain = member(entry.domain, "domain");
            vm.comment = member(entry.comment, "comment");
            list.push_back(std::move(vm));
        }
        return 0;
    });
}

int curlAPI::get_VM_config(const std::string& id, pt::ptree& metadata) {
    if (process_curl_api_request("/vm/v3/host/" + id + "/metadata", RequestType::Get, "", false) !=
        0) {
        KvLogStream(KvLogLvl::Error) << "Unable to get VM config\n";
        return 1;
    }
    return guarded(kVmConfigSig, 1, [&] {
        const std::string answer = response_stream.str();
        const pt::ptree tree = parse_json(answer);
        // The whole answer is kept first: it is replaced by the metadata text below, cleared when
        // the metadata is not an object, and left whole when the pattern is not found.
        vm_config_json = answer;
        // The first place of the quoted name only sets where the kept slice starts; the parsed
        // value below decides whether that slice is used.
        const std::size_t at = answer.find(kMetadataPattern);
        if (at == std::string::npos) {
            KvLogStream(KvLogLvl::Error) << kVmConfigSig << "metadata pattern is not found\n"
                                         << answer << std::endl;
            return 6;
        }
        // The metadata is read from the parsed answer, whatever its formatting. The text kept
        // for saving is the platform's own where the object after the pattern and its colon
        // runs up to the outer object's closing brace; otherwise it is the object written anew.
        const boost::json::value parsed =
            boost::json::parse(answer, boost::json::storage_ptr(), kv_json::parse_options());
        // Only the top-level metadata member counts.
        const boost::json::value* object =
            parsed.is_object() ? parsed.get_object().if_contains("metadata") : nullptr;
        if (object == nullptr || !object->is_object()) {
            // No restore could read such a file, so it is never kept for saving.
            KvLogStream(KvLogLvl::Error)
                << kVmConfigSig << ": the metadata in the answer is not a JSON object\n";
            vm_config_json.clear();
            return 1;
        }
        // Example: for the answer {"metadata":{"a":1}} the pattern is at 1, so from is 1 + 10 + 1
        // = 12, the slice is {"a":1}}, and pop_back drops the outer brace to leave {"a":1}. min
        // keeps from within the answer when the pattern ends it.
        const std::size_t from = std::min(at + kMetadataPattern.size() + 1, answer.size());
        vm_config_json = answer.substr(from);
        if (!vm_config_json.empty()) vm_config_json.pop_back();
        // When the slice does not parse to the same JSON as the metadata, e.g. because other
        // members follow metadata in the answer, the serialized object is kept instead.
        if (!same_json(vm_config_json, *object)) vm_config_json = boost::json::serialize(*object);
        // metadata is set only here; every earlier return leaves it untouched.
        metadata = tree.get_child("metadata");
        return 0;
    });
}

// Writes whatever the last get_VM_config kept: before any call, or after one that cleared it, that
// is empty text.
int curlAPI::save_VM_config(const std::string& file) const {
    // trunc replaces any earlier contents; binary writes the text byte for byte.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        KvLogStream(KvLogLvl::Error) << kSaveConfigSig << ": failed to open " << file << std::endl;
        return 1;
    }
    out << vm_config_json;
    // close flushes the buffer, so a failed write of buffered text shows up in the stream state
    // checked next.
    out.close();
    if (!out) {
        KvLogStream(KvLogLvl::Error) << kSaveConfigSig << ": failed to write " << file << std::endl;
        return 1;
    }
    return 0;
}

int curlAPI::save_VM_config(int fd, const std::string& file) const {
    // write_fully returns 0 on success and otherwise an errno value, which is what strerror turns
    // into the message.
    const int error = kv_files::write_fully(fd, vm_config_json);
    if (error != 0) {
        KvLogStream(KvLogLvl::Error) << kSaveConfigSig << ": failed to write " << file << ": "
                                     << std::strerror(error) << std::endl;
        return 1;
    }
    return 0;
}

std::string curlAPI::get_value_from_VM_config(const std::string& id, const std::string& key) {
    // Reads the machine's record itself, not its metadata, so key is a property-tree path into
    // that record, with dots separating levels.
    if (process_curl_api_request("/vm/v3/host/" + id, RequestType::Get, "", false) != 0) {
        KvLogStream(KvLogLvl::Error) << "Unable to get specific key from VM config\n";
        throw std::runtime_error("http code exception");
    }
    return get_value_from_VM_config(parse_json(response_stream.str()), key);
}

std::string curlAPI::get_value_from_VM_config(const pt::ptree& tree, const std::string& key) const {
    // A missing key or a value that is not text throws ptree_bad_path or ptree_bad_data, which
    // nothing here catches.
    return tree.get<std::string>(key);
}

int curlAPI::create_VM(const std::string& metadata_json, std::string& id, std::string& task) {
    if (process_curl_api_request("/vm/v3/host/metadata", RequestType::Post, metadata_json, false) !=
        0) {
        KvLogStream(KvLogLvl::Error) << "Unable to create VM\n";
        return 1;
    }
    return guarded(kCreateSig, 1, [&] {
        const pt::ptree answer = parse_json(response_stream.str());
        // The machine exists once the platform gives its id, even in an answer without a task.
        id = answer.get<std::string>("id");
        // When task is missing the call returns 1 though id is already set to the created machine.
        task = answer.get<std::string>("task");
        return 0;
    });
}

int curlAPI::manipulate_host(const HostActionType& action, const std::string& id,
                             std::string& task) {
    // Start and Stop post to a sub-path; Delete sends DELETE to the host itself with
    // keep_ip_busy=true in the query.
    std::string path = "/vm/v3/host/" + id;
    RequestType type = RequestType::Post;
    switch (action) {
        case HostActionType::Start:
            path += "/start";
            break;
        case HostActionType::Stop:
            path += "/stop";
            break;
        case HostActionType::Delete:
            path += "?keep_ip_busy=true";
            type = RequestType::Delete;
            break;
        // Reached only for a value outside the enum, e.g. one cast from an integer.
        default:
            KvLogStream(KvLogLvl::Error) << kManipulateSig << ": unrecognized action\n";
            return 1;
    }
    if (process_curl_api_request(path, type, "", false) != 0) {
        KvLogStream(KvLogLvl::Error) << "Unable to manipulate host with action "
                                     << korvessa_common::to_underlying(action) << "\n";
        return 1;
    }
    return guarded(kManipulateSig, 1, [&] {
        task = parse_json(response_stream.str()).get<std::string>("task");
        return 0;
    });
}

int curlAPI::start_VM(const std::string& id, std::string& task) {
    return manipulate_host(HostActionType::Start, id, task);
}

int curlAPI::stop_VM(const std::string& id, std::string& task) {
    return manipulate_host(HostActionType::Stop, id, task);
}

int curlAPI::delete_VM(const std::string& id, std::string& task) {
    return manipulate_host(HostActionType::Delete, id, task);
}

bool curlAPI::get_task_state(std::string consul_id, std::string& status) {
    // consul_id is placed between quotes in the query as given, with %20 standing for the spaces;
    // the answer is still checked for an exact match below.
    if (process_curl_api_request("/vm/v3/task?where=consul_id%20EQ%20'" + consul_id + "'",
                                 RequestType::Get, "", false) != 0) {
        KvLogStream(KvLogLvl::Error) << "Unable to get task state\n";
        return true;
    }
    return guarded(kTaskStateSig, true, [&] {
        const pt::ptree answer = parse_json(response_stream.str());
        for (const auto& entry : answer.get_child("list")) {
            // The first entry with an equal consul_id wins; a list without one returns true after
            // logging.
            if (entry.second.get<std::string>("consul_id") == consul_id) {
                status = entry.second.get<std::string>("status");
                return false;
            }
        }
        KvLogStream(KvLogLvl::Error)
            << kTaskStateSig << ": consul_id " << consul_id << " is not found in tasks list\n";
        return true;
    });
}

int curlAPI::get_disk_targets(std::map<std::string, std::string>& targets) {
    if (process_curl_api_request("/vm/v3/disk", RequestType::Get, "", false) != 0) {
        KvLogStream(KvLogLvl::Error) << "Unable to get disk target device\n";
        return 1;
    }
    return guarded(kTargetsSig, 1, [&] {
        const pt::ptree answer = parse_json(response_stream.str());
        // Filled in a local map and moved into targets only once every entry has been read, so on
        // any failure targets is left as it was.
        std::map<std::string, std::string> read;
        for (const auto& entry : answer.get_child("list")) {
            const std::string id = entry.second.get<std::string>("id");
            // A disk listed twice would have two target devices to choose from.
            if (!read.emplace(id, entry.second.get<std::string>("target_dev")).second) {
                KvLogStream(KvLogLvl::Error)
                    << kTargetsSig << ": the disk " << id << " is listed twice\n";
                return 1;
            }
        }
        targets = std::move(read);
        return 0;
    });
}

int curlAPI::get_disk_size(const std::string& vm_id, const std::string& disk_id,
                           uint64_t& size_mib) {
    // guarded covers the whole body, get_VM_config included; every failure, its 6 as well, becomes
    // 12.
    return guarded(kDiskSizeSig, 12, [&] {
        pt::ptree metadata;
        if (get_VM_config(vm_id, metadata) != 0) {
            KvLogStream(KvLogLvl::Error) << kDiskSizeSig << ": failed to get VM config\n";
            return 12;
        }
        for (const auto& entry : metadata.get_child("disks")) {
            if (entry.second.get<std::string>("id") == disk_id) {
                // Reading the value as a number first makes text that is not a number throw, which
                // gives 12; the digit test below then rejects what that read accepts.
                const auto size = entry.second.get<uint64_t>("size_mib");
                // Digits only: the property tree's reader takes "-5" as 2^64 - 5.
                const std::string text = entry.second.get<std::string>("size_mib");
                if (text.find_first_not_of("0123456789") != std::string::npos) {
                    KvLogStream(KvLogLvl::Error)
                        << kDiskSizeSig << ": the size of the disk " << disk_id
                        << " is not a whole number of MiB: " << text << std::endl;
                    return 12;
                }
                size_mib = size;
                return 0;
            }
        }
        KvLogStream(KvLogLvl::Error)
            << kDiskSizeSig << ": the disk " << disk_id << " wasn't found\n";
        return 12;
    });
}

int curlAPI::restore_image(const std::string& disk_id, const std::string& image,
                           std::string& task) {
    // The path is escaped, so any file name makes a valid body.
    const std::string body = "{\"path\":\"" + json_escaped(image) + "\"}";
    // disk_id goes into the path as given.
    if (process_curl_api_request("/vm/v3/disk/" + disk_id + "/from_image", RequestType::Post, body,
                                 false) != 0) {
        KvLogStream(KvLogLvl::Error) << "Unable to restore disk from image\n";
        return 1;
    }
    return guarded(kRestoreImageSig, 1, [&] {
        // Only the task member is read from the answer.
        task = parse_json(response_stream.str()).get<std::string>("task");
        return 0;
    });
}
