#include "common/config_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = boost::filesystem;
using kv_config::ConfigFile;

class ConfigFileTest : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kv_config_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& text) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::string read(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    std::string saved(const ConfigFile& config) {
        const std::string path = (dir_ / "saved").string();
        EXPECT_TRUE(config.save(path));
        return read(path);
    }

    fs::path dir_;
};

struct RoundTrip {
    const char* what;
    std::string text;
    std::string saved;
};

TEST_F(ConfigFileTest, LoadAndSaveRoundTrip) {
    const std::vector<RoundTrip> cases = {
        {"name alone", "name\n", "name \n"},
        {"tabs after the name, inner blanks kept, trailing dropped", "key\t\tv1  v2  \n",
         "key v1  v2\n"},
        {"comment keeps its leading blanks", "#  word\n", "#  word\n"},
        {"indented line and CRLF line ends", "  first one\r\n#c\r\n\tsecond two\r\n",
         "first one\n#c\nsecond two\n"},
        {"duplicate name: first position, last value", "a 1\nb 2\na 3\n", "a 3\nb 2\n"},
        {"no final newline", "a 1\nb 2", "a 1\nb 2\n"},
        {"blank lines dropped", "\n  \n\t\r\na 1\n\n", "a 1\n"},
        {"hash inside a value", "url http://h/#frag\n", "url http://h/#frag\n"},
        {"blank and tab mixed after the name", "k \t v\n", "k v\n"},
        {"empty file", "", ""},
    };
    for (const auto& c : cases) {
        ConfigFile config(write("in", c.text));
        EXPECT_EQ(saved(config), c.saved) << c.what;
    }
}

TEST_F(ConfigFileTest, EntitiesAndValues) {
    ConfigFile config(write("in", "#  note\nkey\t\tv1  v2  \nempty\n"));
    std::vector<std::string> lines;
    for (const auto& entity : config) {
        if (entity->getType() == kv_config::ConfigEntityType::Comment) {
            lines.push_back("C:" +
                            std::dynamic_pointer_cast<kv_config::Comment>(entity)->getPure());
        } else {
            auto variable = std::dynamic_pointer_cast<kv_config::Variable>(entity);
            lines.push_back("V:" + variable->getName() + "=" + variable->getValue());
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"C:  note", "V:key=v1  v2", "V:empty="}));
    EXPECT_EQ(config["key"], "v1  v2");
    EXPECT_TRUE(config.variableExists("empty"));
    EXPECT_FALSE(config.variableExists("note"));
    try {
        config["missing"];
        ADD_FAILURE() << "no exception";
    } catch (const kv_config::VariableAbsentException& e) {
        EXPECT_STREQ(e.what(), "missing");
    }
}

TEST_F(ConfigFileTest, MissingFile) {
    const std::string path = (dir_ / "it's").string();
    try {
        ConfigFile config(path);
        ADD_FAILURE() << "no exception";
    } catch (const kv_config::WrongConfigException& e) {
        EXPECT_EQ(std::string(e.what()), "Can't open file '" + dir_.string() + "/it\\'s'");
    }
    ConfigFile config;
    EXPECT_THROW(config.load(path), kv_config::WrongConfigException);
    EXPECT_FALSE(config.save((dir_ / "no" / "such").string()));
}

TEST_F(ConfigFileTest, LoadAddsToWhatIsHeld) {
    ConfigFile config(write("first", "#one\na 1\nb 2\n"));
    config.load(write("second", "#two\nb 3\nc 4\n"));
    EXPECT_EQ(saved(config), "#one\na 1\nb 3\n#two\nc 4\n");
}

TEST_F(ConfigFileTest, CopiesAreIndependentAndSelfAssignmentKeepsEntries) {
    const std::string text = "#head\na 1\nb 2\n#tail\n";
    ConfigFile original(write("in", text));

    ConfigFile copy(original);
    copy.addVariable("a", "changed");
    copy.addVariable("z", "new");
    EXPECT_EQ(original["a"], "1");
    EXPECT_FALSE(original.variableExists("z"));
    EXPECT_EQ(saved(copy), "#head\na changed\nb 2\n#tail\nz new\n");
    // A copy does not keep the source path: reloading it finds no file to open.
    std::string error;
    EXPECT_FALSE(copy.loadConfig(error));

    ConfigFile assigned;
    assigned.addVariable("old", "x");
    assigned = original;
    EXPECT_FALSE(assigned.variableExists("old"));
    EXPECT_EQ(saved(assigned), text);

    ConfigFile& same = original;
    original = same;
    EXPECT_EQ(saved(original), text);
    EXPECT_EQ(original["b"], "2");
}

TEST_F(ConfigFileTest, EditingKeepsOrderAndIndex) {
    ConfigFile config;
    config.addComment(" c1");
    config.addVariable("a", "1");
    config.addVariable("b", "2");
    config.addComment(" c1");
    config.addVariable("a", "3");
    EXPECT_TRUE(config.commentExists("# c1"));
    EXPECT_FALSE(config.commentExists(" c1"));
    config.removeComment("# c1");
    config.removeComment("#absent");
    config.removeVariable("a");
    EXPECT_THROW(config.removeVariable("a"), kv_config::VariableAbsentException);
    config.addVariable("a", "4");
    EXPECT_EQ(saved(config), "b 2\n# c1\na 4\n");
    config.clear();
    EXPECT_EQ(config.begin(), config.end());
    EXPECT_FALSE(config.variableExists("b"));
}

}  // namespace
