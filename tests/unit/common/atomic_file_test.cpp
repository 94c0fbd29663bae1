#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>
#include <vector>

namespace fs = boost::filesystem;

namespace {

#if defined(__x86_64__)
constexpr __u32 kThisArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr __u32 kThisArch = AUDIT_ARCH_AARCH64;
#else
constexpr __u32 kThisArch = 0;
#endif

// The system calls that give a file its owner or its permission bits.
std::vector<long> attribute_calls() {
    std::vector<long> calls = {__NR_fchmod, __NR_fchmodat, __NR_fchown, __NR_fchownat};
#ifdef __NR_chmod
    calls.push_back(__NR_chmod);
#endif
#ifdef __NR_chown
    calls.push_back(__NR_chown);
#endif
#ifdef __NR_lchown
    calls.push_back(__NR_lchown);
#endif
#ifdef __NR_fchmodat2
    calls.push_back(__NR_fchmodat2);
#endif
    return calls;
}

// Installs a filter that kills this process at its first attempt to set a file's owner or mode.
// False when the kernel refuses the filter.
bool kill_at_first_attribute_change() {
    std::vector<sock_filter> program;
    program.push_back(
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(offsetof(seccomp_data, arch))));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kThisArch, 1, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(offsetof(seccomp_data, nr))));
    for (const long call : attribute_calls()) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

class AtomicFileTest : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kv-atomic-file-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // The files of the directory beside target that a save made for it.
    std::vector<fs::path> temporaries() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path().filename().string().find(".tmp.") != std::string::npos) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    fs::path dir_;
};

// The file beside the target is private from the moment it exists: a save stopped right before
// it gives that file its owner and mode leaves it readable by its owner only, whatever the
// umask and whatever the mode of the file it is to replace.
TEST_F(AtomicFileTest, TheFileBesideIsPrivateBeforeItTakesItsAttributes) {
    if (kThisArch == 0) GTEST_SKIP() << "no seccomp architecture for this build";
    const struct {
        const char* what;
        bool exists;
        mode_t mode;
        mode_t umask;
    } cases[] = {
        {"new file, open umask", false, 0, 0},
        {"new file, usual umask", false, 0, 022},
        {"world-readable file, open umask", true, 0644, 0},
        {"group-readable file", true, 0640, 022},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = path("module.conf");
        fs::remove(target);
        if (c.exists) {
            std::ofstream(target) << "old\n";
            ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const struct rlimit no_core = {0, 0};
            ::umask(c.umask);
            if (::setrlimit(RLIMIT_CORE, &no_core) != 0 || !kill_at_first_attribute_change()) {
                ::_exit(2);
            }
            std::string error;
            ::_exit(kv_files::replace_file(target, "secret\n", error) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << status;
        const std::vector<fs::path> left = temporaries();
        ASSERT_EQ(left.size(), 1u);
        struct stat info {};
        ASSERT_EQ(::lstat(left.front().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << std::oct << (info.st_mode & 07777);
        EXPECT_EQ(info.st_size, 0);
        fs::remove(left.front());
    }
}

}  // namespace
