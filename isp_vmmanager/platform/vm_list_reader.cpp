/*
 * Reads the platform's machine list in one streaming pass of boost::json's basic_parser and fills
 * an Answer straight from the parser's events, without building a property tree. Handler keeps a
 * stack of open containers, each tagged with a role, and the key just read. When a value starts,
 * its parent's role and that key decide whether it opens a list, entry, node or account, or fills
 * one of an entry's text fields. from_tree gives the same Answer from a tree already built, for
 * text that read refuses.
 */
#include "isp_vmmanager/platform/vm_list_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>

#include "common/bounded_json.h"

namespace vm_list_reader {
namespace {

namespace json = boost::json;
using json::error_code;
using json::string_view;

// What a container of the document is to the reader.
enum class Role { Root, List, Entry, Node, Account, Ignored };

// Events of the parser turned into entries. Values are kept as the property tree keeps them:
// strings unescaped, numbers and literals as written, objects and arrays as empty text.
class Handler {
  public:
    // Set to the largest size_t so the handler adds no size limit of its own on objects, arrays,
    // keys or strings.
    static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

    explicit Handler(Answer* answer) : answer_(answer) {}

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return open(true); }
    bool on_object_end(std::size_t, error_code&) { return close(); }
    bool on_array_begin(error_code&) { return open(false); }
    bool on_array_end(std::size_t, error_code&) { return close(); }
    // A key may arrive in several parts ending with on_key, so every part is appended; begin_value
    // clears key_ once the key's value starts.
    bool on_key_part(string_view part, std::size_t, error_code&) {
        key_.append(part.data(), part.size());
        return true;
    }
    bool on_key(string_view part, std::size_t, error_code&) {
        key_.append(part.data(), part.size());
        return true;
    }
    bool on_string_part(string_view part, std::size_t, error_code&) { return piece(part); }
    bool on_string(string_view part, std::size_t, error_code&) { return last_piece(part); }
    bool on_number_part(string_view part, error_code&) { return piece(part); }
    bool on_int64(std::int64_t, string_view part, error_code&) { return last_piece(part); }
    bool on_uint64(std::uint64_t, string_view part, error_code&) { return last_piece(part); }
    bool on_double(double, string_view part, error_code&) { return last_piece(part); }
    bool on_bool(bool value, error_code&) { return last_piece(value ? "true" : "false"); }
    bool on_null(error_code&) { return last_piece("null"); }
    bool on_comment_part(string_view, error_code&) { return true; }
    bool on_comment(string_view, error_code&) { return true; }

  private:
    struct Frame {
        Role role;
        bool object;
    };

    // A value begins at the current place; returns the field it fills (null for none) and
    // the role it has when it is a container.
    std::optional<std::string>* begin_value(bool container, bool object, Role& role) {
        role = Role::Ignored;
        std::optional<std::string>* slot = nullptr;
        // A value is placed by its parent's role and the key just read: only a top-level object
        // becomes Root, and a Root's first "list" member sets has_list whether or not it is a
        // container.
        const Role parent = frames_.empty() ? Role::Ignored : frames_.back().role;
        if (frames_.empty()) {
            if (object) role = Role::Root;
        } else if (parent == Role::Root) {
            if (key_ == "list" && !answer_->has_list) {
                answer_->has_list = true;
                if (container) role = Role::List;
            }
        } else if (parent == Role::List) {
            // Every element of the list, even a scalar or an array, adds an entry whose fields
            // stay unset, as the tree walks objects and arrays alike; the node and account flags
            // restart for it.
            answer_->entries.emplace_back();
            node_seen_ = account_seen_ = false;
            if (object) role = Role::Entry;
        } else if (parent == Role::Entry) {
            slot = entry_slot(object, role);
        } else if (parent == Role::Node && key_ == "ip_addr") {
            slot = &answer_->entries.back().node_ip_addr;
        } else if (parent == Role::Account && key_ == "email") {
            slot = &answer_->entries.back().account_email;
        }
        key_.clear();
        if (slot != nullptr && slot->has_value()) return nullptr;  // the first member counts
        // The field is set to an empty string even for an object or array value, whose children
        // then go unread under Role::Ignored: for {"id": {"x": 1}}, id becomes "", the empty text
        // the tree gives a container.
        if (slot != nullptr) slot->emplace();
        return slot;
    }

    std::optional<std::string>* entry_slot(bool object, Role& role) {
        Entry& entry = answer_->entries.back();
        if (key_ == "node") {
            // Only the first "node" member can become Node, and only when it is an object; a later
            // duplicate is ignored even when the first was a scalar or an array.
            if (!node_seen_ && object) role = Role::Node;
            node_seen_ = true;
            return nullptr;
        }
        if (key_ == "account") {
            if (!account_seen_ && object) role = Role::Account;
            account_seen_ = true;
            return nullptr;
        }
        if (key_ == "id") return &entry.id;
        if (key_ == "name") return &entry.name;
        if (key_ == "domain") return &entry.domain;
        if (key_ == "comment") return &entry.comment;
        return nullptr;
    }

    bool open(bool object) {
        Role role = Role::Ignored;
        begin_value(true, object, role);
        frames_.push_back({role, object});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    bool piece(string_view part) {
        // in_scalar_ marks a scalar begun by an earlier piece, so begin_value runs once per value
        // and later pieces append to the field chosen then; a null slot_ means the value is
        // dropped.
        if (!in_scalar_) {
            Role unused = Role::Ignored;
            slot_ = begin_value(false, false, unused);
            in_scalar_ = true;
        }
        if (slot_ != nullptr) (*slot_)->append(part.data(), part.size());
        return true;
    }

    bool last_piece(string_view part) {
        piece(part);
        in_scalar_ = false;
        slot_ = nullptr;
        return true;
    }

    Answer* answer_;
    std::vector<Frame> frames_;
    std::string key_;
    bool in_scalar_ = false;
    std::optional<std::string>* slot_ = nullptr;
    bool node_seen_ = false;
    bool account_seen_ = false;
};

}  // namespace

bool read(const std::string& text, Answer& answer) {
    // The answer is reset first so nothing from an earlier call survives; after a failure it may
    // hold a partial reading.
    answer = Answer();
    // Deeper nesting is refused here, and then by the property tree with its own message.
    json::parse_options options = kv_json::parse_options();
    // Invalid UTF-8 is refused, as the property tree refuses it.
    options.allow_invalid_utf8 = false;
    json::basic_parser<Handler> parser(options, &answer);
    error_code error;
    // With more set to false the text must be one complete document; success also needs the parser
    // done and every byte used, so anything after the value is refused.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), error);
    return !error && parser.done() && used == text.size();
}

Answer from_tree(const boost::property_tree::ptree& tree) {
    Answer answer;
    const auto list = tree.get_child_optional("list");
    answer.has_list = static_cast<bool>(list);
    if (!list) return answer;
    // get_optional<std::string> splits the path at '.' and takes the first child matching each
    // step, so duplicate members resolve to the first, as in read.
    auto text_at = [](const boost::property_tree::ptree& host,
                      const char* path) -> std::optional<std::string> {
        if (const auto value = host.get_optional<std::string>(path)) return *value;
        return std::nullopt;
    };
    for (const auto& entry : *list) {
        const boost::property_tree::ptree& host = entry.second;
        answer.entries.push_back({text_at(host, "node.ip_addr"), text_at(host, "account.email"),
                                  text_at(host, "id"), text_at(host, "name"),
                                  text_at(host, "domain"), text_at(host, "comment")});
    }
    return answer;
}

}  // namespace vm_list_reader
