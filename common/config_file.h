#pragma once
// Configuration files of name-value lines and comment lines, kept in file order so that they
// can be changed and written back with their comments and order intact.
//
//   name value with blanks
//   #comment text
//
// A name ends at the first blank or tab; the value starts at the next character that is
// neither. No sections, no quoting, no escapes.

#include <exception>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace kv_config {

const char commentSign = '#';

enum class ConfigEntityType { Comment = 0, Variable = 1 };

// One line of a configuration file.
class ConfigEntity {
  public:
    explicit ConfigEntity(ConfigEntityType type) : type_(type) {}
    virtual ~ConfigEntity() = default;
    // The line in its written form.
    virtual std::string get() const = 0;
    ConfigEntityType getType() const { return type_; }

  private:
    ConfigEntityType type_;
};

class Comment : public ConfigEntity {
  public:
    explicit Comment(const std::string& text)
        : ConfigEntity(ConfigEntityType::Comment), text_(text) {}
    std::string get() const override { return commentSign + text_; }
    // The text after the comment sign.
    std::string getPure() const { return text_; }

  private:
    std::string text_;
};

// The name is stored once, as the key of the owning file's index; a variable must not outlive
// that index entry.
class Variable : public ConfigEntity {
  public:
    Variable(const std::string* name, const std::string& value)
        : ConfigEntity(ConfigEntityType::Variable), name_(name), value_(value) {}
    std::string get() const override { return getName() + " " + value_; }
    std::string getName() const { return name_ != nullptr ? *name_ : std::string(); }
    std::string getValue() const { return value_; }

  private:
    friend class ConfigFile;
    const std::string* name_;
    std::string value_;
};

class WrongConfigException : public std::exception {
  public:
    explicit WrongConfigException(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

class VariableAbsentException : public std::exception {
  public:
    explicit VariableAbsentException(const std::string& message) : message_(message) {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

std::ostream& operator<<(std::ostream& stream, ConfigEntity& entity);

class ConfigFile {
  public:
    using Entities = std::list<std::shared_ptr<ConfigEntity>>;

    ConfigFile() = default;
    // Loads path; throws WrongConfigException when it cannot be opened.
    explicit ConfigFile(const std::string& path);
    // A copy has its own entities and no path.
    ConfigFile(const ConfigFile& other);
    ConfigFile& operator=(const ConfigFile& other);
    virtual ~ConfigFile() = default;

    // Adds the lines of path to what the object already holds; throws WrongConfigException when
    // the file cannot be opened.
    void load(const std::string& path);
    // Reads the file the object was loaded from; false with error set when it cannot be opened.
    bool loadConfig(std::string& error);
    // Replaces the file at path (not the one it was loaded from) by every line, in order. The
    // new text is written beside it and renamed into place: false when any step fails, and
    // path then keeps its old content.
    bool save(const std::string& path) const;

    // The variable's value; throws VariableAbsentException with the name.
    std::string operator[](const std::string& name) const;
    // An existing variable takes the value in its place; a new one is appended.
    void addVariable(const std::string& name, const std::string& value);
    void addComment(const std::string& text);
    // Throws VariableAbsentException with the name when there is no such variable.
    void removeVariable(const std::string& name);
    // Removes the first comment whose written form (comment sign included) equals line.
    void removeComment(const std::string& line);
    bool commentExists(const std::string& line) const;
    bool variableExists(const std::string& name) const;
    void clear();

    Entities::const_iterator begin() const { return entities_.begin(); }
    Entities::const_iterator end() const { return entities_.end(); }

  private:
    void addLine(const std::string& line);
    void copyFrom(const ConfigFile& other);
    Entities::const_iterator findComment(const std::string& line) const;

    std::string path_;
    Entities entities_;
    std::map<std::string, Entities::iterator> variables_;
};

}  // namespace kv_config
