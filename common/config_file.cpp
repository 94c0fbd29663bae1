/*
 * Keeps a configuration as a list of line entities in file order, plus a map from each variable
 * name to its place in the list. The map key is the only copy of a name, and each Variable points
 * at it. Loading passes lines through addLine, saving writes each entity's get() through
 * replace_file, and every variable change goes through addVariable or removeVariable so that list
 * and map stay matched.
 */
#include "common/config_file.h"

#include <boost/algorithm/string/trim.hpp>
#include <fstream>

#include "common/atomic_file.h"
#include "common/kv_quoted.h"

namespace kv_config {

std::ostream& operator<<(std::ostream& stream, ConfigEntity& entity) {
    return stream << entity.get() << std::endl;
}

ConfigFile::ConfigFile(const std::string& path) {
    load(path);
}

ConfigFile::ConfigFile(const ConfigFile& other) {
    copyFrom(other);
}

// Built aside and swapped in: self-assignment and a failed copy leave the entries intact.
// Swapping keeps the list and map nodes, so names and index iterators stay valid.
ConfigFile& ConfigFile::operator=(const ConfigFile& other) {
    ConfigFile copy(other);
    path_.clear();
    entities_.swap(copy.entities_);
    variables_.swap(copy.variables_);
    return *this;
}

// Rebuilds through addComment and addVariable instead of sharing pointers, so the copy's Variables
// point at names in its own map; any other entity type throws.
void ConfigFile::copyFrom(const ConfigFile& other) {
    for (const auto& entity : other.entities_) {
        if (auto comment = std::dynamic_pointer_cast<Comment>(entity)) {
            addComment(comment->getPure());
        } else if (auto variable = std::dynamic_pointer_cast<Variable>(entity)) {
            addVariable(variable->getName(), variable->getValue());
        } else {
            throw WrongConfigException("Unsupported format data " +
                                       korvessa_common::single_quoted(entity->get()));
        }
    }
}

void ConfigFile::load(const std::string& path) {
    path_ = path;
    std::string error;
    if (!loadConfig(error)) throw WrongConfigException(error);
}

bool ConfigFile::loadConfig(std::string& error) {
    std::ifstream file(path_);
    if (!file.is_open()) {
        error = "Can't open file " + korvessa_common::single_quoted(path_);
        return false;
    }
    std::string line;
    // The last getline after a final newline yields an empty line, which addLine drops along with
    // blank lines.
    while (!file.eof() && !file.fail()) {
        std::getline(file, line);
        boost::algorithm::trim(line);
        addLine(line);
    }
    return true;
}

void ConfigFile::addLine(const std::string& line) {
    if (line.empty()) return;
    if (line.front() == commentSign) {
        addComment(line.substr(1));
        return;
    }
    // For "port  80 81" the name ends at index 4, the value starts at 6 and is "80 81"; a line
    // with no blank becomes a variable with an empty value.
    const auto name_end = line.find_first_of(" \t");
    if (name_end == std::string::npos) {
        addVariable(line, "");
        return;
    }
    const auto value_start = line.find_first_not_of(" \t", name_end);
    addVariable(line.substr(0, name_end),
                value_start == std::string::npos ? std::string() : line.substr(value_start));
}

bool ConfigFile::save(const std::string& path) const {
    std::string text;
    // Each entity becomes one line, so reading and saving again drops blank lines, surrounding
    // blanks, and extra blanks after a name.
    for (const auto& entity : entities_) text += entity->get() + "\n";
    std::string error;
    return kv_files::replace_file(path, text, error);
}

std::string ConfigFile::operator[](const std::string& name) const {
    const auto found = variables_.find(name);
    if (found == variables_.end()) throw VariableAbsentException(name);
    return std::static_pointer_cast<Variable>(*found->second)->value_;
}

void ConfigFile::addVariable(const std::string& name, const std::string& value) {
    // The key is inserted first, with a placeholder position, so the Variable can point at the key
    // the map now owns. If the append fails, the key is removed again; the placeholder is replaced
    // only after the append succeeds.
    const auto [index, inserted] = variables_.emplace(name, entities_.end());
    if (!inserted) {
        std::static_pointer_cast<Variable>(*index->second)->value_ = value;
        return;
    }
    try {
        entities_.push_back(std::make_shared<Variable>(&index->first, value));
    } catch (...) {
        variables_.erase(index);
        throw;
    }
    index->second = std::prev(entities_.end());
}

void ConfigFile::addComment(const std::string& text) {
    entities_.push_back(std::make_shared<Comment>(text));
}

void ConfigFile::removeVariable(const std::string& name) {
    const auto found = variables_.find(name);
    if (found == variables_.end()) throw VariableAbsentException(name);
    // The entity goes before its map entry, since the Variable points at that entry's key.
    entities_.erase(found->second);
    variables_.erase(found);
}

ConfigFile::Entities::const_iterator ConfigFile::findComment(const std::string& line) const {
    for (auto it = entities_.begin(); it != entities_.end(); ++it) {
        if ((*it)->getType() == ConfigEntityType::Comment && (*it)->get() == line) return it;
    }
    return entities_.end();
}

void ConfigFile::removeComment(const std::string& line) {
    const auto found = findComment(line);
    if (found != entities_.end()) entities_.erase(found);
}

bool ConfigFile::commentExists(const std::string& line) const {
    return findComment(line) != entities_.end();
}

bool ConfigFile::variableExists(const std::string& name) const {
    return variables_.count(name) != 0;
}

void ConfigFile::clear() {
    variables_.clear();
    entities_.clear();
    path_.clear();
}

}  // namespace kv_config
