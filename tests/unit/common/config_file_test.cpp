/*
 * Tests kv_config::ConfigFile: how text loads and saves back, access through iteration and
 * operator[], editing, copying, and what save does when writing fails. The fixture gives each test
 * a fresh mkdtemp directory and removes it in TearDown. entries() lists that directory, so any
 * leftover temporary file shows up. Failure cases run save in a forked child under RLIMIT_FSIZE.
 * Either the limit makes writes fail and save return false, or a limit of 0 with SIGXFSZ at its
 * default kills the child at its first write, leaving the temporary file to inspect.
 */
#include "common/config_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
        // The file is written in binary, so CRLF line ends reach the parser byte for byte.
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
        // Every call overwrites the same "saved" file. A failed save is flagged here, while the
        // text read back is still returned.
        EXPECT_TRUE(config.save(path));
        return read(path);
    }

    // Names in the fixture directory, so a test sees any temporary file left behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        // Sorting makes the comparison with expected vectors independent of directory order.
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir_;
};

// A configuration of about 64 KiB, far beyond the file-size limit of the full-disk case.
ConfigFile large_config() {
    ConfigFile config;
    for (int i = 0; i < 2000; ++i) {
        // Each line is at least "key0 " plus 30 characters and a newline, 36 bytes. 2000 lines
        // therefore exceed 70,000 bytes, far above the 4096 limit used below.
        config.addVariable("key" + std::to_string(i), "a value of thirty characters..");
    }
    return config;
}

// Saves in a child whose writes fail beyond limit bytes, as on a full file system; the
// child's exit code is the result of save.
bool save_with_file_size_limit(const ConfigFile& config, const std::string& path, rlim_t limit) {
    const pid_t child = fork();
    if (child == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // child, so save itself reports false.
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit cap = {limit, limit};
        if (setrlimit(RLIMIT_FSIZE, &cap) != 0) _exit(2);
        // The mapping is inverted on purpose: exit 1 means save succeeded and exit 0 means it
        // failed. Exit 2 is kept for a failed setrlimit, which the check below rejects.
        _exit(config.save(path) ? 1 : 0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// What the temporary file of a save looked like when its first byte was about to be written:
// the save runs in a child that a file-size limit of 0 ends with SIGXFSZ at its first write,
// so the temporary file stays behind exactly as it was then. Empty when no file was left.
struct FileAtFirstWrite {
    std::string name;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

FileAtFirstWrite save_stopped_at_first_write(const ConfigFile& config, const fs::path& dir,
                                             const std::string& path, mode_t umask_in_child) {
    const pid_t child = fork();
    if (child == 0) {
        const struct rlimit no_core = {0, 0};
        const struct rlimit no_bytes = {0, 0};
        // At its default action, SIGXFSZ kills the child at its first write. The core limit of 0
        // keeps the dying child from writing a core file. The umask is set per case so that it
        // shapes the mode of any new file.
        signal(SIGXFSZ, SIG_DFL);
        umask(umask_in_child);
        if (setrlimit(RLIMIT_CORE, &no_core) != 0 || setrlimit(RLIMIT_FSIZE, &no_bytes) != 0) {
            _exit(2);
        }
        _exit(config.save(path) ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    // A normal exit would mean save finished without writing a byte. Only death by SIGXFSZ shows
    // that the file was caught at its first write.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    FileAtFirstWrite left;
    // Every ".tmp." file is removed so that the next case starts clean. If several were left, the
    // last one listed is returned. The mode is masked with 07777 to drop the file-type bits.
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".tmp.") == std::string::npos) continue;
        struct stat info {};
        EXPECT_EQ(lstat(entry.path().c_str(), &info), 0);
        left = {name, info.st_mode & 07777, info.st_uid, info.st_gid};
        fs::remove(entry.path());
    }
    return left;
}

struct RoundTrip {
    const char* what;
    std::string text;
    std::string saved;
};

TEST_F(ConfigFileTest, LoadAndSaveRoundTrip) {
    // Traced case: "a 1", "b 2", "a 3" keeps a at its first position with the last value 3. A name
    // with no value is saved with a trailing blank ("name \n"). CR bytes and blank lines are not
    // kept.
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
        // Each case rewrites "in", and the constructor loads it.
        ConfigFile config(write("in", c.text));
        EXPECT_EQ(saved(config), c.saved) << c.what;
    }
}

TEST_F(ConfigFileTest, EntitiesAndValues) {
    ConfigFile config(write("in", "#  note\nkey\t\tv1  v2  \nempty\n"));
    std::vector<std::string> lines;
    // Iteration yields shared pointers to entities, and getType decides which cast applies.
    // getPure gives the comment without its '#' but keeps its leading blanks.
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
        // operator[] on an absent name throws VariableAbsentException, whose what() is that name.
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
        // The apostrophe in the file name appears escaped as \' in the message.
        EXPECT_EQ(std::string(e.what()), "Can't open file '" + dir_.string() + "/it\\'s'");
    }
    ConfigFile config;
    EXPECT_THROW(config.load(path), kv_config::WrongConfigException);
    // Saving into a directory that does not exist returns false instead of throwing.
    EXPECT_FALSE(config.save((dir_ / "no" / "such").string()));
}

TEST_F(ConfigFileTest, LoadAddsToWhatIsHeld) {
    ConfigFile config(write("first", "#one\na 1\nb 2\n"));
    // A second load adds to what is held. b keeps its old position with the new value 3. "#two"
    // and c are appended after.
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
    // loadConfig reports the failure through its return value and the error string, not by
    // throwing.
    EXPECT_FALSE(copy.loadConfig(error));

    ConfigFile assigned;
    assigned.addVariable("old", "x");
    // Assignment replaces every entry, so "old" disappears.
    assigned = original;
    EXPECT_FALSE(assigned.variableExists("old"));
    EXPECT_EQ(saved(assigned), text);

    ConfigFile& same = original;
    // Self-assignment through a reference must leave the entries and the index intact.
    original = same;
    EXPECT_EQ(saved(original), text);
    EXPECT_EQ(original["b"], "2");
}

TEST_F(ConfigFileTest, EditingKeepsOrderAndIndex) {
    ConfigFile config;
    // addComment prefixes '#', so the lookup needs "# c1". Traced: the entries are #c1, a, b, #c1,
    // with a updated to 3 in place. Removing "# c1" drops only the first of the two. Removing a
    // and adding it again puts a at the end, giving "b 2, # c1, a 4". A missing comment is
    // ignored, but a missing variable throws.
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
    // After clear, begin equals end and the name index is empty too.
    EXPECT_EQ(config.begin(), config.end());
    EXPECT_FALSE(config.variableExists("b"));
}

TEST_F(ConfigFileTest, FailedWriteReportsFalseAndKeepsTheOldFile) {
    const std::string old_text = "#module settings\nurl http://old\npassword secret\n";
    const std::string path = write("module.conf", old_text);

    // The 4096-byte limit stops the large text. Save returns false, the old file keeps its text,
    // and no temporary file is left beside it.
    EXPECT_FALSE(save_with_file_size_limit(large_config(), path, 4096));
    EXPECT_EQ(read(path), old_text);
    EXPECT_EQ(entries(), std::vector<std::string>{"module.conf"});

    // The same limit lets a small file through: the limit is what failed above.
    ConfigFile small;
    small.addVariable("url", "http://new");
    EXPECT_TRUE(save_with_file_size_limit(small, path, 4096));
    EXPECT_EQ(read(path), "url http://new\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"module.conf"});
}

TEST_F(ConfigFileTest, SaveOverADirectoryFailsAndLeavesNothing) {
    fs::create_directory(dir_ / "conf.d");
    ConfigFile config;
    config.addVariable("a", "1");
    // Saving over a directory fails, leaves the directory as it was, and leaves no temporary file
    // behind.
    EXPECT_FALSE(config.save((dir_ / "conf.d").string()));
    EXPECT_TRUE(fs::is_directory(dir_ / "conf.d"));
    EXPECT_EQ(entries(), std::vector<std::string>{"conf.d"});
}

// A configuration holds passwords: no other user may read the new text while it is written,
// and an existing file's owner and mode hold for its new text from the first byte on.
TEST_F(ConfigFileTest, NewTextIsNeverReadableBeyondTheTargetsMode) {
    const struct {
        const char* what;
        bool exists;
        mode_t mode;
        uid_t uid;
        gid_t gid;
        mode_t umask;
        mode_t expected_mode;
    } cases[] = {
        {"private file, open umask", true, 0600, 4321, 4322, 0, 0600},
        {"group-readable file", true, 0640, 0, 4322, 022, 0640},
        {"file of another owner", true, 0604, 4321, 0, 022, 0604},
        {"new file", false, 0, 0, 0, 027, 0640},
    };
    ConfigFile config;
    config.addVariable("password", "secret");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = (dir_ / "module.conf").string();
        fs::remove(path);
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (c.exists) {
            write("module.conf", "password old\n");
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
            ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
            uid = c.uid;
            gid = c.gid;
        }
        // The child dies at its first write, so the returned owner and mode are those the
        // temporary file had before it held any byte of the new text.
        const FileAtFirstWrite left = save_stopped_at_first_write(config, dir_, path, c.umask);
        ASSERT_FALSE(left.name.empty());
        EXPECT_EQ(left.mode, c.expected_mode) << std::oct << left.mode;
        EXPECT_EQ(left.uid, uid);
        EXPECT_EQ(left.gid, gid);
        if (c.exists) {
            // The save died before replacing the target, so the old text must still be there.
            EXPECT_EQ(read(path), "password old\n");
        }
    }
}

TEST_F(ConfigFileTest, SaveKeepsModeAndSymbolicLink) {
    const std::string real = write("real.conf", "a 1\n");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    // The link target "real.conf" is relative and resolves within the fixture directory.
    fs::create_symlink("real.conf", dir_ / "link.conf");
    ConfigFile config;
    config.addVariable("a", "2");

    // Saving through the link must write the real file and leave link.conf a link. Mode 0640 must
    // survive, and no extra file may remain.
    ASSERT_TRUE(config.save((dir_ / "link.conf").string()));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / "link.conf")));
    EXPECT_EQ(read(real), "a 2\n");
    struct stat info {};
    ASSERT_EQ(stat(real.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(entries(), (std::vector<std::string>{"link.conf", "real.conf"}));
}

}  // namespace
