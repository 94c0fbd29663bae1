/*
 * Tests the process and shell helpers: running a shell command and reading its status and output,
 * masking registered secrets, sending signals, ending a process with a grace period, and ending a
 * whole process tree. Many cases fork a child that acts as the calling module, so kill_childs on
 * getpid() or dropped privileges cannot affect the test runner; that child's exit code carries the
 * verdict. The helpers read /proc to tell live processes from zombies and to wait until a SIGTERM
 * disposition is set. Shell scripts write their pids into files in a TempDir, so the test can find
 * processes it did not fork itself.
 */
#include "common/kv_utils_common.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/masked_secrets.h"

namespace {

using kv_utils_common::execute_command;

// Alive means running or stopped; an exited process waiting to be collected is not.
bool is_alive(int pid) {
    // The state letter follows the last ")", because the process name in parentheses may itself
    // contain spaces or ")".
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A missing stat file means the pid no longer exists.
    if (!std::getline(stat, line)) return false;
    const auto name_end = line.rfind(')');
    // After the last ")" comes one space and then the state letter, which is "Z" for an ended but
    // uncollected process.
    return name_end != std::string::npos && line.at(name_end + 2) != 'Z';
}

// Waits until the process ignores (field "SigIgn") or catches ("SigCgt") SIGTERM.
bool wait_for_term_disposition(int pid, const std::string& field) {
    // Polls up to 500 times at 10 ms, about five seconds, because the shell installs its trap some
    // time after the fork.
    for (int i = 0; i < 500; ++i) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field + ":", 0) != 0) continue;
            // The field is a hex signal mask in which bit n-1 stands for signal n, so SIGTERM,
            // signal 15, is bit 14.
            if (std::stoull(line.substr(field.size() + 1), nullptr, 16) & (1ull << (SIGTERM - 1))) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

pid_t spawn_shell(const std::string& script) {
    const pid_t pid = fork();
    if (pid == 0) {
        // execl returns only on failure; the child then exits with 127, the shell's code for a
        // command that cannot be found.
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        // _exit keeps the forked copy of the test runner from running gtest's exit handlers.
        _exit(127);
    }
    return pid;
}

void reap_all_children() {
    // WNOHANG collects only children that have already ended, so the loop never blocks.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/kv_utils_test.XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        std::string out;
        // The directory is removed through execute_command, with the path in single quotes.
        execute_command("rm -rf '" + path_ + "'", out);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Waits until a shell has written its pid into the file; 0 after five seconds.
int read_pid_file(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream file(path);
        int pid = 0;
        // An empty or half-written file fails to parse or reads as 0, so polling continues.
        if (file >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

struct CommandCase {
    const char* what;
    std::string command;
    int status;
    std::string output;
};

TEST(ExecuteCommand, StatusAndOutputOfShellCommands) {
    // A death by signal is reported as 128 plus the signal number, so SIGTERM gives 143. A NUL
    // cuts off the rest of the chunk it arrives in, so "cd\n" is lost while "ef\n" is kept.
    const std::vector<CommandCase> cases = {
        {"exit code, no output", "exit 3", 3, ""},
        {"stderr joined to stdout", "echo out; sh -c 'echo err >&2'", 0, "out\nerr\n"},
        {"line longer than one read", "head -c 5000 /dev/zero | tr '\\0' a", 0,
         std::string(5000, 'a')},
        {"NUL drops the rest of its piece", "printf 'ab\\000cd\\nef\\n'", 0, "abef\n"},
        {"shell ends itself with SIGTERM", "echo before; kill -TERM $$", 128 + SIGTERM, "before\n"},
        {"shell killed by SIGKILL", "kill -KILL $$", 128 + SIGKILL, ""},
    };
    for (const auto& c : cases) {
        // out starts non-empty to show that execute_command appends to it rather than replacing
        // it.
        std::string out = "kept:";
        EXPECT_EQ(execute_command(c.command, out), c.status) << c.what;
        EXPECT_EQ(out, "kept:" + c.output) << c.what;
    }
}

// A command that cannot be started (no process may be made: an unprivileged user with a
// process limit of 0) is reported on stderr; a registered secret in the command text never
// reaches it.
TEST(ExecuteCommand, StartFailureShowsTheCommandWithItsSecretsMasked) {
    TempDir dir;
    const std::string err_file = dir.path() + "/stderr";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) _exit(10);
        // Registered before the command runs, so the start-failure message can mask it.
        const kv_secrets::ScopedSecret secret("AQBs3cret+/==");
        const rlimit none{0, 0};
        // The group is dropped before the user, since after setuid the process may no longer
        // change its group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(11);
        // With a process limit of 0 for a non-root user, the fork inside execute_command fails, so
        // the command cannot start.
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) _exit(11);
        std::string out;
        const int status = execute_command("echo rbd:p/i:key=AQBs3cret+/==:x AQBs3cret+/==", out);
        // A start failure must give status 1 and empty output; any other outcome exits 12.
        _exit(status == 1 && out.empty() ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(err_file);
    std::stringstream text;
    text << in.rdbuf();
    // The message shows the command as handed to the shell, with " 2>&1" added. Each occurrence of
    // the secret becomes six asterisks, whatever the secret's length.
    EXPECT_EQ(text.str(), "Couldn't start OS command: echo rbd:p/i:key=******:x ****** 2>&1\n");
    EXPECT_EQ(text.str().find("AQBs3cret"), std::string::npos);
}

TEST(MaskedSecrets, RegisteredWhileAliveNestedAndInAnyOrder) {
    EXPECT_EQ(kv_secrets::masked("a k1 b"), "a k1 b");
    {
        auto first = std::make_unique<kv_secrets::ScopedSecret>("k1");
        const kv_secrets::ScopedSecret second("k2");
        // An empty secret is registered but masks nothing.
        const kv_secrets::ScopedSecret none("");
        // Adjacent secrets are masked one by one, so "k1k2" becomes twelve asterisks.
        EXPECT_EQ(kv_secrets::masked("k1 k2 k1k2 k3"), "****** ****** ************ k3");
        first.reset();
        // Destroying the first registration removes only k1, although it was registered first.
        EXPECT_EQ(kv_secrets::masked("k1 k2"), "k1 ******");
    }
    EXPECT_EQ(kv_secrets::masked("k1 k2"), "k1 k2");
}

TEST(SendSignal, PidZeroAndMissingProcess) {
    testing::internal::CaptureStdout();
    // Pid 0 is reported as success, and nothing is printed.
    EXPECT_TRUE(kv_utils_common::send_signal(0, SIGSTOP));
    const pid_t child = spawn_shell("exit 0");
    waitpid(child, nullptr, 0);
    // The child has already been collected, so its pid is gone and sending fails.
    EXPECT_FALSE(kv_utils_common::send_signal(child, SIGTERM));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

struct TerminateCase {
    const char* what;
    std::string script;  // empty: a process that has already been collected
    bool ignores_term;
};

TEST(SynchronousTerminate, EndsProcessOrFindsItGone) {
    const std::vector<TerminateCase> cases = {
        {"ends on SIGTERM", "exec sleep 100", false},
        {"ignores SIGTERM, needs SIGKILL", "trap '' TERM; exec sleep 100", true},
        {"already gone", "", false},
    };
    for (const auto& c : cases) {
        const pid_t pid = spawn_shell(c.script.empty() ? "exit 0" : c.script);
        // For the already-gone case the child is collected first, so its pid no longer exists.
        if (c.script.empty()) waitpid(pid, nullptr, 0);
        if (c.ignores_term) {
            // Waiting for the ignore bit keeps the case from racing the shell's trap.
            ASSERT_TRUE(wait_for_term_disposition(pid, "SigIgn"));
        }
        const auto start = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        EXPECT_TRUE(kv_utils_common::synchronous_terminate(pid)) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (c.ignores_term) {
            EXPECT_EQ(err, "") << c.what;
            // SIGKILL is sent only after a grace period, which this 900 ms lower bound checks.
            EXPECT_GE(elapsed, std::chrono::milliseconds(900)) << c.what;
        }
        if (!c.script.empty()) {
            int status = 0;
            waitpid(pid, &status, 0);
            ASSERT_TRUE(WIFSIGNALED(status)) << c.what;
            // The wait status shows which signal actually ended the process: SIGKILL when SIGTERM
            // was ignored.
            EXPECT_EQ(WTERMSIG(status), c.ignores_term ? SIGKILL : SIGTERM) << c.what;
        }
    }
    // Pid 0 is refused rather than signalled.
    EXPECT_FALSE(kv_utils_common::synchronous_terminate(0));
}

TEST(SynchronousTerminate, ProcessEndingDuringGraceCountsAsTerminated) {
    const pid_t pid = spawn_shell("trap 'exit 0' TERM; while :; do sleep 0.1; done");
    // The trap catches SIGTERM and exits 0, so the process ends by exiting, not by the signal.
    ASSERT_TRUE(wait_for_term_disposition(pid, "SigCgt"));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(kv_utils_common::synchronous_terminate(pid));
    // A process that ends within the grace period is reported on stderr with this message.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Process with pid:" + std::to_string(pid) + " exited\n");
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
}

TEST(KillChilds, ChildlessProcessIsTerminatedItself) {
    const pid_t pid = spawn_shell("exec sleep 100");
    // A short pause so the shell has exec'd sleep before kill_childs lists the tree.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    kv_utils_common::kill_childs(pid);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "PID was terminated: " + std::to_string(pid) + "\n");
    EXPECT_EQ(err, "Process with pid:" + std::to_string(pid) + " exited\n");
    EXPECT_FALSE(is_alive(pid));
    waitpid(pid, nullptr, 0);
}

// root -> a -> b -> c (ignores SIGTERM), and a -> d; a and b do not end when their children
// do. Every descendant of root ends, root stays.
TEST(KillChilds, EndsWholeTreeBelowTheProcess) {
    // As a subreaper the test process adopts orphaned descendants, so they stay as zombies it can
    // collect instead of going to init.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir dir;
    const std::string d = dir.path();
    std::ofstream(d + "/c.sh") << "trap '' TERM; echo $$ > " << d << "/c.pid; exec sleep 100\n";
    std::ofstream(d + "/b.sh") << "echo $$ > " << d << "/b.pid; sh " << d
                               << "/c.sh & exec sleep 100\n";
    std::ofstream(d + "/a.sh") << "echo $$ > " << d << "/a.pid; sh " << d << "/b.sh &\n"
                               << "sleep 100 & echo $! > " << d << "/d.pid; exec sleep 100\n";
    const pid_t root = fork();
    if (root == 0) {
        spawn_shell("sh " + d + "/a.sh");
        // root only waits, so it stays alive for the whole case.
        for (;;) pause();
    }
    std::vector<int> members;
    for (const char* name : {"a", "b", "c", "d"}) {
        members.push_back(read_pid_file(d + "/" + name + ".pid"));
        ASSERT_GT(members.back(), 0) << name;
    }
    // Gives the shells time to exec their sleeps after writing the pid files.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    kv_utils_common::kill_childs(root);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    for (int pid : members) EXPECT_FALSE(is_alive(pid)) << pid << "\n" << out;
    EXPECT_TRUE(is_alive(root));
    EXPECT_EQ(out.find("Error terminate"), std::string::npos) << out;
    // Deepest first: c is reported before b, b before a.
    const auto pos = [&](int pid) { return out.find("terminated: " + std::to_string(pid) + "\n"); };
    // find returns npos for a missing report, and npos is never less than a real position, so a
    // missing report fails the check.
    EXPECT_LT(pos(members[2]), pos(members[1])) << out;
    EXPECT_LT(pos(members[1]), pos(members[0])) << out;

    kill(root, SIGKILL);
    waitpid(root, nullptr, 0);
    // Collects a, b, c and d, which the subreaper test process has adopted.
    reap_all_children();
}

// The module calls kill_childs on itself: its descendants end, the shell that lists them is
// not reported, and the module lives on, also when it ignores SIGCHLD (no exit status of the
// listing can be collected then).
TEST(KillChilds, OwnProcessKeepsRunningAndHelperIsNotReported) {
    // With SIGCHLD ignored, the kernel reaps ended children, so their status cannot be waited for.
    for (const bool ignore_sigchld : {false, true}) {
        TempDir dir;
        const std::string log = dir.path() + "/out";
        const pid_t module = fork();
        if (module == 0) {
            if (ignore_sigchld) signal(SIGCHLD, SIG_IGN);
            const pid_t child = spawn_shell("exec sleep 100");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!freopen(log.c_str(), "w", stdout)) _exit(3);
            // stdout goes to a file so the report can be read after the fork exits.
            kv_utils_common::kill_childs(getpid());
            std::fflush(stdout);
            _exit(is_alive(child) ? 2 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(module, &status, 0), module);
        ASSERT_TRUE(WIFEXITED(status)) << ignore_sigchld;
        EXPECT_EQ(WEXITSTATUS(status), 0) << ignore_sigchld;
        std::ifstream file(log);
        std::stringstream text;
        text << file.rdbuf();
        const std::string own = "PID was terminated: " + std::to_string(module) + "\n";
        EXPECT_EQ(text.str().find("Error terminate"), std::string::npos) << text.str();
        EXPECT_EQ(text.str().find(own), std::string::npos) << text.str();
        // At least one report must appear, showing that the sleep child was ended.
        EXPECT_NE(text.str().find("PID was terminated: "), std::string::npos) << text.str();
    }
}

// Runs body in a forked "module" with a child sleep; the fork's exit code: 0 when it outlived
// kill_childs on itself and its child is gone, 2 when the child lived on.
int kill_childs_on_itself_with_path(const std::string& path_dir) {
    const pid_t module = fork();
    if (module == 0) {
        const pid_t child = spawn_shell("exec sleep 100");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // PATH then decides which ps, if any, the listing finds.
        if (setenv("PATH", path_dir.c_str(), 1) != 0) _exit(3);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(3);
        kv_utils_common::kill_childs(getpid());
        _exit(is_alive(child) ? 2 : 0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(module, &status, 0), module);
    // A death by signal becomes 128 plus its number, so it cannot be mistaken for a 0 result.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A shell that ignores SIGTERM runs its next command during its grace; killed then, it leaves
// that command as an orphan, which the calling process must still find and end.
TEST(KillChilds, CommandStartedDuringTheGraceIsEnded) {
    TempDir dir;
    const std::string second = dir.path() + "/second.pid";
    const pid_t module = fork();
    if (module == 0) {
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(3);
        // sleep 100 runs in the foreground; when it is killed, the shell, which ignores SIGTERM,
        // goes on to the second command.
        spawn_shell("trap '' TERM; sleep 100; sh -c 'echo $$ > " + second + "; exec sleep 101'");
        // Gives the shell time to set its trap and start sleep before the tree is ended.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kv_utils_common::kill_childs(getpid());
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(module, &status, 0), module);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // read_pid_file waits up to five seconds for the second command's pid.
    const int pid = read_pid_file(second);
    ASSERT_GT(pid, 0) << "the shell ran its next command during its grace";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(is_alive(pid)) << "the next command survived";
    // Removes the second command in case it survived, so it does not outlive the test.
    kill(pid, SIGKILL);
}

struct BrokenListingCase {
    const char* what;
    const char* ps_script;  // nullptr: no ps on the PATH at all
    // mode is not used when ps_script is null.
    mode_t mode;
};

// When ps cannot list the children the module neither ends itself nor leaves its children.
TEST(KillChilds, BrokenListingNeverEndsTheCaller) {
    const std::vector<BrokenListingCase> cases = {
        {"ps missing (127)", nullptr, 0},
        {"ps not executable (126)", "#!/bin/sh\nexit 0\n", 0644},
        {"ps fails with status 2", "#!/bin/sh\nexit 2\n", 0755},
    };
    for (const auto& c : cases) {
        TempDir dir;
        if (c.ps_script != nullptr) {
            const std::string ps = dir.path() + "/ps";
            std::ofstream(ps) << c.ps_script;
            ASSERT_EQ(chmod(ps.c_str(), c.mode), 0) << c.what;
        }
        // 0 means the module survived and its sleep child was ended despite the broken listing; 2
        // means the child lived on.
        EXPECT_EQ(kill_childs_on_itself_with_path(dir.path()), 0) << c.what;
    }
}

// A shell runs two commands one after the other: once the first is ended the shell must not
// start the second.
TEST(KillChilds, ParentStartsNothingAfterItsChildIsEnded) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir dir;
    const std::string second = dir.path() + "/second.pid";
    const pid_t root = fork();
    if (root == 0) {
        // The shell has no trap here. Once sleep 100 is ended, the second command must not start,
        // and if it does start it must be ended.
        spawn_shell("sleep 100; sh -c 'echo $$ > " + second + "; exec sleep 101'");
        for (;;) pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    kv_utils_common::kill_childs(root);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    // Gives the shell time to start the second command, if it were going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::ifstream file(second);
    int pid = 0;
    // A missing pid file means the second command never started, which passes the case.
    if (file >> pid && pid > 0) {
        EXPECT_FALSE(is_alive(pid)) << "the second command survived";
        kill(pid, SIGKILL);
    }
    EXPECT_TRUE(is_alive(root));
    kill(root, SIGKILL);
    waitpid(root, nullptr, 0);
    reap_all_children();
}

TEST(IsSparseFile, HoleMissingAndDenseFiles) {
    TempDir dir;
    const std::string sparse_path = dir.path() + "/sparse";
    const std::string dense_path = dir.path() + "/dense";
    std::string out;
    // truncate only sets the size, so the file is one 10 MiB hole.
    ASSERT_EQ(execute_command("truncate -s 10M " + sparse_path, out), 0) << out;
    // Random data fills every block, so the file has no holes.
    ASSERT_EQ(execute_command("head -c 65536 /dev/urandom > " + dense_path, out), 0) << out;

    bool sparse = false;
    std::string error;
    ASSERT_TRUE(kv_utils_common::is_sparse_file(sparse_path, sparse, error));
    EXPECT_TRUE(sparse);
    ASSERT_TRUE(kv_utils_common::is_sparse_file(dense_path, sparse, error));
    EXPECT_FALSE(sparse);
    // Set to true first, to show that a failure leaves the flag untouched.
    sparse = true;
    EXPECT_FALSE(kv_utils_common::is_sparse_file(dir.path() + "/missing", sparse, error));
    // The error text is the strerror text for ENOENT.
    EXPECT_EQ(error, "No such file or directory");
    EXPECT_TRUE(sparse);
}

TEST(Quoting, DelimiterAndEscapeArePrefixed) {
    EXPECT_EQ(korvessa::as_quoted(std::string(), '"', '\\'), "\"\"");
    // Only the delimiter and the escape character get a prefix; the single quote passes through
    // unchanged.
    EXPECT_EQ(korvessa::as_quoted(std::string("a\"b\\c'd"), '"', '\\'), "\"a\\\"b\\\\c'd\"");
    // single_quoted puts a backslash before both ' and \, and leaves double quotes alone.
    EXPECT_EQ(korvessa_common::single_quoted("it's a\\b \"x\""), "'it\\'s a\\\\b \"x\"'");
    EXPECT_EQ(korvessa::as_quoted_single(std::string("/p")), "'/p'");
}

}  // namespace
