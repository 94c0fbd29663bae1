/*
 * Wraps setenv, unsetenv and getenv for EnvironmentVariable, turning a nonzero result into
 * std::runtime_error whose text names the variable in double quotes.
 */
#include "common/environment_variable.h"

#include <cstdlib>
#include <stdexcept>

#include "common/kv_quoted.h"

namespace kv_details_linux {
namespace {

std::string failure(const std::string& name, const char* what) {
    return "environment variable " + korvessa::as_quoted(name, '"', '\\') + " " + what;
}

}  // namespace

void set_env_var(const std::string& name, const std::string& value, bool overwrite) {
    // With overwrite 0, an existing value stays in place and the call still succeeds.
    if (::setenv(name.c_str(), value.c_str(), overwrite ? 1 : 0) != 0) {
        throw std::runtime_error(failure(name, "set failure"));
    }
}

void unset_env_var(const std::string& name) {
    if (::unsetenv(name.c_str()) != 0) throw std::runtime_error(failure(name, "unset failure"));
}

std::string get_env_var(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    // An unset variable and one set to the empty value both give "".
    return value == nullptr ? "" : value;
}

}  // namespace kv_details_linux

EnvironmentVariable::EnvironmentVariable(const std::string& name, const std::string& value)
    : name_(name) {
    // If this throws, the constructor never completes, so no destructor runs to unset a variable
    // that was never set.
    setValue(name_, value);
}

EnvironmentVariable::EnvironmentVariable(const std::string& name) : EnvironmentVariable(name, "") {}

EnvironmentVariable::~EnvironmentVariable() {
    // Swallowed because an exception leaving a destructor would end the program.
    try {
        unset();
    } catch (const std::exception&) {
        // a destructor reports nothing; the name was accepted when it was set
    }
}

std::string EnvironmentVariable::getValue(const std::string& name) {
    return kv_details_linux::get_env_var(name);
}

void EnvironmentVariable::setValue(const std::string& name, const std::string& value) {
    kv_details_linux::set_env_var(name, value, true);
}

void EnvironmentVariable::unset(const std::string& name) {
    kv_details_linux::unset_env_var(name);
}
