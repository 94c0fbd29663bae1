#pragma once
// An environment variable that exists for the lifetime of an object.

#include <string>

// Sets the variable on construction and unsets it on destruction. Not copyable: one object owns
// the variable. The process environment is shared by all threads; use it on one thread only.
class EnvironmentVariable {
  public:
    // Sets name to value (overwriting); throws std::runtime_error "environment variable "<name>"
    // set failure" when it cannot be set (an empty name or one holding '='), and then sets
    // nothing.
    EnvironmentVariable(const std::string& name, const std::string& value);
    // The same with the value "".
    explicit EnvironmentVariable(const std::string& name);
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;
    // Unsets the variable; a failure there is not reported.
    ~EnvironmentVariable();

    const std::string& getName() const { return name_; }
    std::string getValue() const { return getValue(name_); }
    void setValue(const std::string& value) { setValue(name_, value); }
    void unset() { unset(name_); }

    // The value, or "" when the variable is not set.
    static std::string getValue(const std::string& name);
    // Sets (overwriting); throws std::runtime_error on failure.
    static void setValue(const std::string& name, const std::string& value);
    // Removes the variable; throws std::runtime_error "environment variable "<name>" unset
    // failure" on failure.
    static void unset(const std::string& name);

  private:
    std::string name_;
};
