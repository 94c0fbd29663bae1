// The merged configuration of an upgrade and what a module's two merge hooks change in it.

#include <gtest/gtest.h>

#include <sstream>

#include "test_module.h"

namespace {

// Variables named opt_* may be left out; old values of "url" are rewritten.
class MergeModule : public TestModule {
  public:
    using KvModuleUniversal::get_merged_config;
    // Holds every name the presence hook receives, in call order, so the test can see which
    // variables the merge consults.
    std::vector<std::string> asked;

  protected:
    int get_config_option_presence_type(const std::string& name) override {
        asked.push_back(name);
        // rfind at position 0 is a prefix test: "opt_trace" gives 1 and "url" gives 0. The
        // expected text shows that 1 lets a variable found only in the current file drop out of
        // the value section.
        return name.rfind("opt_", 0) == 0 ? 1 : 0;
    }
    std::string resolve_config_option_merge_conflict(const std::string& name,
                                                     const std::string& old_value) override {
        return name == "url" ? "https://" + old_value : old_value;
    }
};

std::string text_of(const kv_config::ConfigFile& file) {
    std::ostringstream text;
    // Each entity prints as one line in file order, so comments (prefixed "#") and variables can
    // be compared as a single string.
    for (const auto& entity : file) text << entity->get() << "\n";
    return text.str();
}

kv_config::ConfigFile file_of(const std::vector<std::pair<std::string, std::string>>& vars) {
    kv_config::ConfigFile file;
    for (const auto& var : vars) file.addVariable(var.first, var.second);
    return file;
}

TEST(ConfigMerge, HooksDecideOldValuesAndOptionalVariables) {
    quiet_logging();
    MergeModule module;
    kv_config::ConfigFile current;
    current.addComment(" settings");
    current.addVariable("url", "example");
    current.addVariable("opt_trace", "off");
    current.addVariable("opt_retries", "3");
    current.addVariable("password", "");
    const auto old = file_of({{"url", "platform.local"}, {"opt_retries", "5"}, {"gone", "1"}});
    const auto update = file_of({{"url", "forced"}, {"password", "p w"}});
    // The current file's entities come back as comments under a description heading. In the value
    // section, the update file wins for url and password, the old file wins for opt_retries,
    // "gone" (absent from the current file) is dropped, and optional opt_trace is left out.
    EXPECT_EQ(text_of(module.get_merged_config(old, current, update)),
              "# Description variables\n# settings\n#url example\n#opt_trace off\n"
              "#opt_retries 3\n#password \n#\n# Variables value\n"
              "url forced\nopt_retries 5\npassword p w\n");
    // The hook is asked once for each variable of the current file, in that file's order, and
    // never for "gone".
    EXPECT_EQ(module.asked,
              (std::vector<std::string>{"url", "opt_trace", "opt_retries", "password"}));
    // without the update file the old url goes through the conflict hook
    EXPECT_EQ(text_of(module.get_merged_config(old, current, kv_config::ConfigFile())),
              "# Description variables\n# settings\n#url example\n#opt_trace off\n"
              "#opt_retries 3\n#password \n#\n# Variables value\n"
              "url https://platform.local\nopt_retries 5\npassword \n");
}

}  // namespace
