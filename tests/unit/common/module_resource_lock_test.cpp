/*
 * Exercises the cross-process resource lock: lock-file naming from a keyed hash, creation and
 * removal of the lock file, contention between processes, release after a crash, the scoped-lock
 * forms, and keeping the lock file's descriptor out of started programs. A global environment
 * first moves the whole process into a private mount namespace, with a temporary directory bound
 * on /opt/korvessa. Each fixture test then requires that isolation, sends log output into lines_
 * and clears the lock directory. Other processes come from fork. in_child runs a function and
 * returns its exit code. LockAgent keeps a child that applies one lock command per byte sent over
 * a pipe, so steps from several processes run in a fixed interleaving.
 */
#include "common/module_resource_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/filesystem.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/kv_hash.h"
#include "common/kv_logger.h"
#include "log_recorder.h"

namespace fs = boost::filesystem;
namespace ipc = boost::interprocess;
using korvessa::module::resource_file_lock;
using korvessa::module::resource_file_scoped_lock;
using korvessa::module::resource_lock_file_handler;

namespace {

// The lock directory lies under /opt/korvessa: the whole test process moves into a private
// mount namespace with a temporary directory bound there, so the host's tree is never touched.
class PrivateKorvessaRoot : public testing::Environment {
  public:
    // Stays false unless SetUp finished every namespace and mount step; ResourceLockTest fails
    // each test while it is false.
    static bool isolated() { return isolated_; }
    static fs::path root() { return root_; }

    void SetUp() override {
        char pattern[] = "/tmp/kv_lock_test.XXXXXX";
        // If mkdtemp fails, root_ stays empty and isolated_ stays false, so TearDown removes
        // nothing.
        if (!mkdtemp(pattern)) return;
        root_ = pattern;
        // the mount point is made on a tmpfs over /opt inside the namespace, never on the host
        isolated_ = unshare(CLONE_NEWNS) == 0 &&
                    mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    mount("kv-lock-test", "/opt", "tmpfs", 0, "mode=0755") == 0 &&
                    mkdir("/opt/korvessa", 0755) == 0 &&
                    mount(root_.c_str(), "/opt/korvessa", nullptr, MS_BIND, nullptr) == 0;
    }
    void TearDown() override {
        boost::system::error_code ec;
        // Removes the temporary directory with its contents even if isolation failed; errors land
        // in ec and are ignored.
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

  private:
    static inline bool isolated_ = false;
    static inline fs::path root_;
};

// Registering at namespace scope makes gtest run SetUp before the first test and TearDown after
// the last; gtest takes ownership of the environment object.
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new PrivateKorvessaRoot);

// A child process that works one lock object on command, so that several processes can be
// stepped through an interleaving. Commands: c construct, t try_lock, u unlock, d destroy.
class LockAgent {
  public:
    LockAgent(const std::string& module, const std::string& resource) {
        // to_child carries command bytes to the child and from_child carries one reply byte back
        // for each command.
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
        // Flushing before fork keeps text still buffered in stdio from being written twice, once
        // by each process.
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // The child must drop its copy of the command pipe's write end, or it would never see
            // end-of-file when the parent closes in_.
            close(to_child[1]);
            close(from_child[0]);
            // serve never returns, so the child never runs the parent's code below.
            serve(to_child[0], from_child[1], module, resource);
        }
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
    }
    LockAgent(const LockAgent&) = delete;
    LockAgent& operator=(const LockAgent&) = delete;
    // Order matters: closing in_ first ends serve's read loop, and only then can wait return;
    // waiting first would block forever.
    ~LockAgent() {
        close(in_);  // end of commands: the child leaves normally
        wait();
        close(out_);
    }

    // Blocks for the one reply byte: 'k' done, '1' or '0' the try_lock result, 'e' an exception in
    // the child; '!' means the pipe write or read failed here, as after crash().
    char ask(char command) {
        char reply = '?';
        if (write(in_, &command, 1) != 1 || read(out_, &reply, 1) != 1) return '!';
        return reply;
    }

    // Ends the child without running any destructor, as a crash would.
    void crash() {
        // SIGKILL cannot be caught, so the child's lock destructor and its file removal never run.
        kill(pid_, SIGKILL);
        wait();
    }

  private:
    [[noreturn]] static void serve(int in, int out, const std::string& module,
                                   const std::string& resource) {
        std::optional<resource_file_lock> lock;
        char command;
        while (read(in, &command, 1) == 1) {
            // Each reply is written only after its command has run, so when ask returns the
            // child's lock state has already changed.
            char reply = 'k';
            try {
                if (command == 'c') lock.emplace(module, resource);
                if (command == 't') reply = lock->try_lock() ? '1' : '0';
                if (command == 'u') lock->unlock();
                if (command == 'd') lock.reset();
            } catch (const std::exception&) {
                reply = 'e';
            }
            if (write(out, &reply, 1) != 1) break;
        }
        // On end-of-file the lock is destroyed normally; _exit then skips static destructors and
        // atexit handlers copied from the test process.
        lock.reset();
        _exit(0);
    }

    void wait() {
        // Setting pid_ to -1 afterwards makes a second call, as in crash followed by the
        // destructor, do nothing.
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
};

// Runs fn in a child process and returns its exit code.
template <class F>
int in_child(F fn) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 90;
        try {
            code = fn();
        } catch (...) {
            // 91 marks an exception thrown out of fn; a child ended by a signal reports 128 plus
            // its number, e.g. 137 for SIGKILL.
            code = 91;
        }
        // _exit keeps the child from going on into gtest's remaining tests or its exit handlers.
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ResourceLockTest : public testing::Test {
  protected:
    void SetUp() override {
        // ASSERT in SetUp keeps the test body from running without isolation.
        ASSERT_TRUE(PrivateKorvessaRoot::isolated())
            << "these tests need root to bind a temporary directory onto /opt/korvessa in a "
               "private mount namespace; they never use the host's directory";
        KvLogStream::read_config_ = false;
        // Logging is reset and routed into lines_ at debug level, so each test sees only its own
        // log lines.
        KvLogStream::reset_routing();
        KvLogStream::global_log_level_ = KvLogLvl::DebugMask;
        KvLogStream::set_default_loggers(std::make_unique<LogRecorder>(&lines_));
        boost::system::error_code ec;
        // Clearing the lock directory makes every test start with no lock files and no directory.
        fs::remove_all(resource_lock_file_handler::make_lock_files_dir_path(), ec);
    }
    void TearDown() override { KvLogStream::reset_routing(); }

    static fs::path lock_path(const std::string& module, const std::string& resource) {
        // Builds the expected path through the same handler functions, so tests can check the file
        // without computing the hash themselves.
        return resource_lock_file_handler::make_lock_file_path(
            resource_lock_file_handler::make_lock_file_name(module, resource));
    }

    bool logged(const std::string& text) const {
        // A substring match on any recorded line is enough; the full line is never compared.
        for (const auto& line : lines_) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    std::vector<std::string> lines_;
};

// Returns the 64 hex digits of HMAC-SHA-256 of text as printed by the openssl tool under the
// library's name-hashing key, or an empty string if the temporary file, the tool or its output
// fails; the text goes through a file so its exact bytes reach openssl, and -r puts the digest
// first on the line.
std::string openssl_hmac_hex(const std::string& text) {
    char name[] = "/tmp/kv_lock_hmac.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size())) return "";
    close(fd);
    const std::string cmd = std::string("openssl dgst -sha256 -hmac ") +
                            korvessa::hash::name_hasher_key + " -r " + name;
    std::string out(64, '\0');
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe || fread(&out[0], 1, 64, pipe) != 64) out.clear();
    if (pipe) pclose(pipe);
    unlink(name);
    return out;
}

TEST(NameHash, HexTextIsReversedWithLeadingZeros) {
    // Byte i holds the value i, so the expected text shows both the reversed order and the leading
    // zero kept for bytes below 0x10, e.g. "0f" for byte 15.
    std::array<std::uint8_t, 32> bytes;
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(korvessa::hash::to_string(bytes),
              "1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");
}

// The name comes from bytes 31 to 28 of HMAC-SHA-256 under the 93-digit key (checked against
// openssl), and module and resource are joined without a separator.
TEST_F(ResourceLockTest, LockFileNameFromKeyedHash) {
    const std::string hmac = openssl_hmac_hex("abc");
    ASSERT_EQ(hmac.size(), 64u) << "openssl dgst is needed for this cross-check";
    std::string reversed;
    // openssl prints digest byte 0 first; taking its hex pairs from 31 down to 0 gives the order
    // to_string uses.
    for (int i = 31; i >= 0; --i) reversed += hmac.substr(2 * i, 2);
    const auto digest =
        korvessa::hash::sha::make_hash<std::array<std::uint8_t, 32>>(std::string("abc"));
    EXPECT_EQ(korvessa::hash::to_string(digest), reversed);

    const std::string name = resource_lock_file_handler::make_lock_file_name("ab", "c");
    // The name keeps the first 8 hex digits of the reversed text, that is digest bytes 31 to 28.
    EXPECT_EQ(name, "Korvessa_MOD_mutex_" + reversed.substr(0, 8));
    // ("ab", "c") and ("a", "bc") both hash the same text "abc", so their names are expected to be
    // equal.
    EXPECT_EQ(resource_lock_file_handler::make_lock_file_name("a", "bc"), name);
    EXPECT_TRUE(logged("module \"ab\" resource \"c\" hash string is " + reversed +
                       ". will be truncated to 8 characters at begin."));

    // Quotes and backslashes in the names are expected in the log escaped as \" and \\.
    resource_lock_file_handler::make_lock_file_name("a\"b", "c\\d");
    EXPECT_TRUE(logged("module \"a\\\"b\" resource \"c\\\\d\" hash string"));
    EXPECT_EQ(resource_lock_file_handler::make_lock_files_dir_path(),
              fs::path("/opt/korvessa/var/korvessa-modules"));
}

TEST_F(ResourceLockTest, CreatesDirectoryAndKeepsAnExistingFile) {
    const fs::path path = lock_path("module", "vm-1");
    ASSERT_FALSE(fs::exists(path.parent_path()));
    // Constructing the lock is expected to create the missing directory and an empty file.
    resource_file_lock first("module", "vm-1");
    EXPECT_EQ(first.resource_lock_file_path(), path);
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), 0u);
    std::ofstream(path.string()) << "x";
    // A second handler for the same pair must open the existing file without truncating it, shown
    // by its 1-byte size staying.
    resource_lock_file_handler again("module", "vm-1");
    EXPECT_EQ(fs::file_size(path), 1u);
    EXPECT_EQ(again.module_name(), "module");
    EXPECT_EQ(again.resource_name(), "vm-1");
}

TEST_F(ResourceLockTest, DefaultConstructedLockDoesNothing) {
    { resource_file_lock nothing; }
    { resource_file_scoped_lock none; }
    EXPECT_TRUE(lines_.empty());
    EXPECT_FALSE(fs::exists(resource_lock_file_handler::make_lock_files_dir_path()));
}

// Busy while held; the process that found it busy keeps the file; the holder removes it.
TEST_F(ResourceLockTest, ContentionBetweenProcesses) {
    const fs::path path = lock_path("mod", "res");
    {
        resource_file_lock holder("mod", "res");
        ASSERT_TRUE(holder.try_lock());
        EXPECT_TRUE(holder.try_lock()) << "a process never conflicts with its own lock";
        const int busy = in_child([&] {
            {
                // The child's lock object ends before the file check, so a result of 0 shows that
                // a process which never held the lock leaves the file in place.
                resource_file_lock other("mod", "res");
                if (other.try_lock()) return 1;
            }
            return fs::exists(path) ? 0 : 2;
        });
        EXPECT_EQ(busy, 0) << "1: lock taken twice, 2: file removed by the process that waited";
        EXPECT_TRUE(fs::exists(path));
    }
    // Destroying the holder is expected to remove the file, after which a fresh process can lock
    // again.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(
        logged("resource_file_lock dtor: module \"mod\", resource \"res\", file lock path " +
               ("\"" + path.string() + "\"") + " -> try remove..."));
    EXPECT_EQ(in_child([] {
                  resource_file_lock again("mod", "res");
                  return again.try_lock() ? 0 : 1;
              }),
              0);
}

TEST_F(ResourceLockTest, FreeAfterTheHolderCrashes) {
    LockAgent holder("mod", "crash");
    ASSERT_EQ(holder.ask('c'), 'k');
    ASSERT_EQ(holder.ask('t'), '1');
    resource_file_lock mine("mod", "crash");
    EXPECT_FALSE(mine.try_lock());
    // The holder ends without its destructor; the test expects the lock to be free once that
    // process is gone, even though its file remains.
    holder.crash();
    EXPECT_TRUE(fs::exists(lock_path("mod", "crash"))) << "a crash leaves the file";
    EXPECT_TRUE(mine.try_lock());
}

TEST_F(ResourceLockTest, WaitingScopedLockWaitsForTheHolder) {
    LockAgent holder("mod", "wait");
    ASSERT_EQ(holder.ask('c'), 'k');
    ASSERT_EQ(holder.ask('t'), '1');
    // The forked waiter blocks in the scoped lock's constructor and writes 'g' on this pipe only
    // after it gets the lock.
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    std::fflush(nullptr);
    const pid_t waiter = fork();
    if (waiter == 0) {
        try {
            resource_file_lock lock("mod", "wait");
            resource_file_scoped_lock scoped(lock);
            // _exit leaves the waiter without running the lock destructors.
            _exit(write(done[1], "g", 1) == 1 ? 0 : 1);
        } catch (...) {
            _exit(2);
        }
    }
    // With its write end closed here, a waiter that exits early without writing makes the pipe
    // readable, which the first poll reports as a failure.
    close(done[1]);
    pollfd p{done[0], POLLIN, 0};
    // No reply within 300 ms while the agent holds the lock, then one within 10 s after the agent
    // unlocks.
    EXPECT_EQ(poll(&p, 1, 300), 0) << "the waiter got the lock while it was held";
    ASSERT_EQ(holder.ask('u'), 'k');
    EXPECT_EQ(poll(&p, 1, 10000), 1) << "the waiter did not get the freed lock";
    waitpid(waiter, nullptr, 0);
    close(done[0]);
}

TEST_F(ResourceLockTest, ScopedLockForms) {
    const fs::path path = lock_path("mod", "scoped");
    resource_file_lock lock("mod", "scoped");
    // Checks from a separate process whether the pair can be locked at this moment.
    auto child_can_lock = [] {
        return in_child([] {
                   resource_file_lock other("mod", "scoped");
                   const bool got = other.try_lock();
                   if (got) other.unlock();
                   _exit(got ? 0 : 1);  // leave without the destructor's removal
                   return 2;
               }) == 0;
    };
    ASSERT_TRUE(lock.try_lock());
    {
        // accept_ownership adopts the lock already taken by try_lock, and the move hands that
        // ownership on; the pair is expected to stay held until moved ends and to be released
        // exactly once.
        resource_file_scoped_lock adopted(lock, ipc::accept_ownership);
        EXPECT_FALSE(child_can_lock());
        resource_file_scoped_lock moved(std::move(adopted));
        EXPECT_FALSE(child_can_lock());
    }
    EXPECT_TRUE(child_can_lock()) << "the adopting scoped lock released the lock";
    EXPECT_TRUE(fs::exists(path)) << "the file stays until the lock object goes";
    {
        // defer_lock takes nothing, so the pair stays free throughout.
        resource_file_scoped_lock deferred(lock, ipc::defer_lock);
        EXPECT_TRUE(child_can_lock());
    }
    {
        // try_to_lock takes the free pair and gives it up when the scope ends.
        resource_file_scoped_lock tried(lock, ipc::try_to_lock);
        EXPECT_FALSE(child_can_lock());
    }
    EXPECT_TRUE(child_can_lock());
    {
        // With a second process holding the pair, try_to_lock fails, and the scoped lock's end
        // must not release the other process's hold before the agent unlocks it itself.
        LockAgent other("mod", "scoped");
        ASSERT_EQ(other.ask('c'), 'k');
        ASSERT_EQ(other.ask('t'), '1');
        resource_file_scoped_lock tried(lock, ipc::try_to_lock);  // busy: owns nothing
        ASSERT_EQ(other.ask('u'), 'k');
    }
}

// The files a program started by the holder has open, as it reads them in /proc itself.
std::string files_open_in_a_started_program() {
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    std::fflush(nullptr);
    const pid_t pid = fork();
    // The shell lists its own /proc/$$/fd entries, so it reports exactly the descriptors that
    // survived fork and exec; its stdout is the pipe, which is why a "pipe:[" entry must appear.
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        execl("/bin/sh", "sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "the program failed";
}

// An archiver or a tool that the module starts while it holds the lock gets no descriptor of
// the lock file: the lock is the module's own state.
TEST_F(ResourceLockTest, ProgramsStartedByTheHolderGetNoDescriptorOfTheLockFile) {
    const fs::path path = lock_path("mod", "exec");
    resource_file_lock lock("mod", "exec");
    ASSERT_TRUE(lock.try_lock());
    resource_file_scoped_lock held(lock, ipc::accept_ownership);
    const std::string files = files_open_in_a_started_program();
    ASSERT_NE(files.find("pipe:["), std::string::npos) << files;  // it saw its own stdout
    // Only the file name is searched, since readlink prints the full path of each open file.
    EXPECT_EQ(files.find(path.filename().string()), std::string::npos) << files;
}

TEST_F(ResourceLockTest, RemovingAMissingFileReportsErrorZero) {
    resource_lock_file_handler handler("mod", "gone");
    const fs::path path = handler.resource_lock_file_path();
    // The file is deleted behind the handler's back, so its own remove is expected to fail and log
    // error value 0.
    fs::remove(path);
    EXPECT_FALSE(handler.remove());
    EXPECT_TRUE(logged("unable to remove lock file \"" + path.string() +
                       "\" for module \"mod\" with resource \"gone\" (system:0)!"));
    // A default handler has an empty path, and its remove is expected to report success.
    EXPECT_TRUE(resource_lock_file_handler().remove()) << "an empty path is nothing to remove";
}

// The holder's file removed by hand: the lock is still released and nothing is left behind.
TEST_F(ResourceLockTest, HolderWhoseFileWasRemovedByHandReleases) {
    const fs::path path = lock_path("mod", "byhand");
    {
        resource_file_lock holder("mod", "byhand");
        ASSERT_TRUE(holder.try_lock());
        // The file is removed while held; the holder's destructor must still release the lock and
        // must not leave a file behind.
        fs::remove(path);
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(in_child([] {
                  resource_file_lock again("mod", "byhand");
                  return again.try_lock() ? 0 : 1;
              }),
              0);
}

// B opens the file, the holder removes it on release, C creates and locks a new one: B must
// not get a lock on the removed file, and B's destruction must not remove C's file.
TEST_F(ResourceLockTest, RemovedFileIsNeverLockedBesideANewOne) {
    const fs::path path = lock_path("mod", "race");
    LockAgent holder("mod", "race"), late("mod", "race");
    ASSERT_EQ(holder.ask('c'), 'k');
    ASSERT_EQ(holder.ask('t'), '1');
    // late opens the current file before it is removed and keeps that descriptor.
    ASSERT_EQ(late.ask('c'), 'k');  // opens the file that is about to go
    // 'd' destroys the holder, and the next line checks that its file is gone.
    ASSERT_EQ(holder.ask('d'), 'k');
    ASSERT_FALSE(fs::exists(path));
    resource_file_lock current("mod", "race");
    ASSERT_TRUE(current.try_lock());
    // A lock by late on its old, removed file would coexist with current's lock on the new file,
    // so late's try_lock must fail.
    EXPECT_EQ(late.ask('t'), '0') << "two processes hold one (module, resource) pair";
    EXPECT_EQ(late.ask('d'), 'k');
    // late never held the lock, so destroying it must leave current's file in place.
    EXPECT_TRUE(fs::exists(path)) << "a process that did not hold the lock removed the file";
}

// Processes racing to take, hold and release one pair never overlap.
TEST_F(ResourceLockTest, RacingProcessesNeverOverlap) {
    struct shared_counts {
        std::atomic<int> holders;
        std::atomic<int> overlaps;
        std::atomic<int> acquisitions;
    };
    // Shared anonymous memory lets all forked children update one set of counters.
    void* memory = mmap(nullptr, sizeof(shared_counts), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    // Placement new constructs the atomics in the mapped memory with every count at zero.
    auto* counts = new (memory) shared_counts{{0}, {0}, {0}};
    std::vector<pid_t> children;
    std::fflush(nullptr);
    for (int c = 0; c < 6; ++c) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Children log nothing, so 6 × 300 = 1800 lock attempts produce no log output.
            KvLogStream::m_logging_enabled = false;
            try {
                for (int i = 0; i < 300; ++i) {
                    resource_file_lock lock("mod", "stress");
                    if (lock.try_lock()) {
                        // fetch_add returns the previous count, so a nonzero value means another
                        // process held the lock at the same moment.
                        if (counts->holders.fetch_add(1) != 0) counts->overlaps.fetch_add(1);
                        counts->acquisitions.fetch_add(1);
                        // The sleep while holding widens the window in which an overlap would be
                        // caught.
                        usleep(100);
                        counts->holders.fetch_sub(1);
                    }
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "child: %s\n", e.what());
                _exit(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a racing process failed";
    }
    EXPECT_EQ(counts->overlaps.load(), 0);
    // At least one acquisition is required, so zero overlaps cannot come from no process ever
    // locking.
    EXPECT_GT(counts->acquisitions.load(), 0);
    munmap(memory, sizeof(shared_counts));
}

}  // namespace
