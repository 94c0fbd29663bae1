/*
 * Fills the resource list from a JSON file and checks it against local restrictions; the list is
 * cleared first, so a missing or unparsable file leaves it empty.
 */
#include "framework/resource_list.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <sstream>

#include "common/bounded_json.h"
#include "common/error_text.h"
#include "common/kv_logger.h"

namespace {
const char* const kParseSignature = "bool ResourceList::parse_json_file(const string&)";
}

bool ResourceList::parse_json_file(const std::string& path) {
    clear();
    try {
        if (!boost::filesystem::exists(path)) {
            KvLogStream(KvLogLvl::Error)
                << kParseSignature << ": resource list file does not exist: " << path;
            return false;
        }
        // The text is read whole so that its nesting depth is checked before read_json parses the
        // file again by its path.
        std::ifstream file(path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        kv_json::check_depth(text.str(), path);
        boost::property_tree::ptree document;
        boost::property_tree::read_json(path, document);
        // Each top-level child (array element or object member) gives its members named path in
        // file order: [{"path":"/etc"},{"path":"/var"}] gives /etc then /var; a child without
        // members adds nothing.
        for (const auto& child : document) {
            for (const auto& member : child.second) {
                if (member.first == "path") resources_.push_back(member.second.data());
            }
        }
        // An empty list is still a success, only warned of.
        if (resources_.empty()) {
            KvLogStream(KvLogLvl::Warning)
                << kParseSignature << ": there is no any resource in json file: " << path;
        }
        return true;
    } catch (const boost::property_tree::json_parser_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kParseSignature << ": json parser error: " << e.what() << std::endl;
    } catch (const boost::filesystem::filesystem_error& e) {
        KvLogStream(KvLogLvl::Error)
            << kParseSignature << ": filesystem error: " << korvessa::error_text(e) << std::endl;
    }
    // Reached after a parse or filesystem error; other exceptions pass on to the caller.
    return false;
}

bool ResourceList::check_local_restrictions(const std::vector<std::string>& restrictions) const {
    // Exact string comparison; the first match ends the check, and no restrictions or no resources
    // give true.
    for (const auto& restriction : restrictions) {
        for (const auto& resource : resources_) {
            if (restriction == resource) {
                KvLogStream(KvLogLvl::Error)
                    << "bool ResourceList::check_local_restrictions(const "
                       "std::vector<std::__cxx11::basic_string<char> >&) const"
                    << ": Unable to backup this resource from ResourceList: " << resource
                    << ". Local restriction" << std::endl;
                return false;
            }
        }
    }
    return true;
}
