#pragma once
// The client of the platform's REST API: its connection settings, the request cycle (login,
// resends on HTTP 503, error objects) and the platform operations the module uses.

#include <curl/curl.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "isp_vmmanager/disk_info.h"

// Platform connection settings and the restore parameters; every client takes a copy.
struct conf {
    std::string url;  // base URL; a request URL is url + path
    std::string email;
    std::string password;
    std::string ca_info;       // CA bundle used when enable_ssl is true
    std::int32_t timeout = 1;  // seconds for one whole transfer
    bool enable_ssl = false;
    std::int32_t restore_type = 1;
    std::string ip_address;
    std::string mac_address;
    std::uint64_t target_storage = 0;
    bool wake_up_on_restore = false;
    bool curl_verbose = false;
    std::uint32_t api_request_attempts_number = 5;   // resends of a request answered with 503
    std::uint32_t api_request_attempts_timeout = 1;  // seconds before each resend
};

enum class RequestType { Get = 0, Post = 1, Delete = 2 };

enum class HostActionType { Start = 0, Stop = 1, Delete = 2 };

namespace korvessa_common {

template <class E>
constexpr std::underlying_type_t<E> to_underlying(E value) noexcept {
    return static_cast<std::underlying_type_t<E>>(value);
}

}  // namespace korvessa_common

// One virtual machine of the platform's host list.
struct ips_vmmanager_vm_info {
    ips_vmmanager_vm_info() = default;
    ips_vmmanager_vm_info(const ips_vmmanager_vm_info&) = default;
    ips_vmmanager_vm_info(ips_vmmanager_vm_info&&) = default;
    ips_vmmanager_vm_info& operator=(const ips_vmmanager_vm_info&) = default;
    ips_vmmanager_vm_info& operator=(ips_vmmanager_vm_info&&) = default;
    ~ips_vmmanager_vm_info() = default;

    std::string id;
    std::string name;
    std::string real_host;  // this host's node name when the machine runs here, else the node's ip
    std::string domain;     // libvirt domain name
    std::string account;    // owner's e-mail
    std::string comment;
};

class curlAPI {
  public:
    explicit curlAPI(conf settings);
    curlAPI(const curlAPI&) = delete;
    curlAPI& operator=(const curlAPI&) = delete;
    virtual ~curlAPI();

    // Obtains the platform's token; 0 logged in, 1 failed.
    int login();

    // Platform operations: 0 success, 1 failure unless stated otherwise.
    int version(std::string& panel, std::string& version);
    int get_node_info(std::string& ip, uint64_t& id);
    // Appends (id, name) of each storage of this host's node.
    int get_node_storages(std::vector<std::pair<uint64_t, std::string>>& storages);
    // Appends one record per machine of the platform.
    int get_VM_list(std::vector<ips_vmmanager_vm_info>& list);
    // 6 when the answer has no metadata member text; keeps the raw metadata for save_VM_config.
    int get_VM_config(const std::string& id, boost::property_tree::ptree& metadata);
    int save_VM_config(const std::string& file) const;
    // The same through fd, a file the caller made new for it (file names it in messages): the
    // text goes into that file whatever its name stands for meanwhile. fd stays open.
    int save_VM_config(int fd, const std::string& file) const;
    // Throw on a failed request ("http code exception") or a missing key.
    std::string get_value_from_VM_config(const std::string& id, const std::string& key);
    std::string get_value_from_VM_config(const boost::property_tree::ptree& tree,
                                         const std::string& key) const;
    int create_VM(const std::string& metadata_json, std::string& id, std::string& task);
    int manipulate_host(const HostActionType& action, const std::string& id, std::string& task);
    int start_VM(const std::string& id, std::string& task);
    int stop_VM(const std::string& id, std::string& task);
    int delete_VM(const std::string& id, std::string& task);
    // false: found and status set; true: failure.
    bool get_task_state(std::string consul_id, std::string& status);
    // The target device of every disk of the platform, by disk id, from one request for the
    // whole disk list (targets is replaced). 1 also when a disk id appears twice.
    int get_disk_targets(std::map<std::string, std::string>& targets);
    // 12 on every failure.
    int get_disk_size(const std::string& vm_id, const std::string& disk_id, uint64_t& size_mib);
    int restore_image(const std::string& disk_id, const std::string& image, std::string& task);

    // This host: its IPv4 addresses (throws std::runtime_error when the interface list cannot be
    // read), and a disk's libvirt view (1 success, 0 failure).
    std::vector<std::string> get_ip_addresses_list() const;
    int get_real_disk_path(std::string node_ip, std::string domain, disk_info& disk) const;

    // Whether the last request failed with an answer that refused it (an HTTP status from 400
    // to 499) at its first attempt: the platform did nothing. False after an accepted request,
    // after one that got no answer or another status, and after one resent on 503 (the earlier
    // attempt may have been carried out), whose effect is unknown.
    bool last_refused() const { return last_refused_; }

    // The request cycle; 0 accepted, 1 failed. The body of the last transfer stays in
    // response_stream. A redirect is followed only by a GET and only within the configured
    // url's origin (follow_redirect); any other redirect fails the request.
    int process_curl_api_request(const std::string& path, const RequestType& type,
                                 const std::string& body, const bool& quiet);

    // How many redirects one request follows at most.
    static constexpr unsigned int kMaxRedirects = 5;

    static size_t write_data(void* data, size_t size, size_t count, void* client);
    size_t Write(void* data, size_t size, size_t count);

  protected:
    // The transfer of the request set up on the handle, called by the request cycle for every
    // send and resend: fills response_stream with the body and http_code with the status; 0
    // when an answer came, 1 when none did (the cycle then fails the request). The fuzz
    // targets override it to answer without a network.
    virtual int send_http_request();

    std::stringstream response_stream;
    long http_code = 0;

  private:
    struct EasyDeleter {
        void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    };
    struct SlistDeleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

    int construct_http_request(const std::string& path, const RequestType& type,
                               const std::string& body);
    // 0 accept, 1 reject, 2 send again.
    int check_http_code(bool quiet);
    // Whether the last transfer was answered with a redirect (a 3xx status with a location).
    bool redirected() const;
    // Points the handle at the redirect's target when the request is a GET, the target lies
    // at the configured url's scheme, host and port, and hops (counted up here) stays within
    // kMaxRedirects: 0 then, the request is to be sent again. Else 1 with an Error; nothing
    // is sent to the target, so the token never leaves the configured origin and no changing
    // request is sent again anywhere.
    int follow_redirect(const std::string& path, const RequestType& type, unsigned int& hops);
    void cleanup();
    void log_response(const std::string& path) const;

    std::unique_ptr<CURL, EasyDeleter> curl_handle;
    std::string vm_config_json;
    conf settings_;
    std::string token;
    std::uint32_t attempts_count = 0;
    bool last_refused_ = false;
    // The header list of the request on the handle; it must outlive the transfer.
    std::unique_ptr<curl_slist, SlistDeleter> headers_;
};

// The text as the contents of a JSON string: quote, backslash and control characters escaped.
std::string json_escaped(const std::string& text);
