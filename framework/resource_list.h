#pragma once
// The resources named by a backup list file (option -B).

#include <list>
#include <string>
#include <vector>

class ResourceList {
  public:
    void clear() { resources_.clear(); }
    bool is_empty() const { return resources_.empty(); }
    // Replaces the list with the "path" members of the file's top-level children.
    bool parse_json_file(const std::string& path);
    // False when a listed resource equals one of the restrictions.
    bool check_local_restrictions(const std::vector<std::string>& restrictions) const;

    std::list<std::string> resources_;
};
