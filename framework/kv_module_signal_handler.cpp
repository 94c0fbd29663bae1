#include "framework/kv_module_signal_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/kv_interruption.h"
#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "framework/kv_module_exit_code.h"
#include "framework/kv_module_universal.h"

KvModuleUniversal* KvModuleSignalHandler::module_ptr_ = nullptr;

namespace {

// Signal numbers travel as one byte each; 0 tells the service thread to stop.
constexpr unsigned char kStop = 0;
// How long a faulting thread waits for the shutdown sequence before it ends the process itself.
constexpr int kFaultGraceTenths = 100;

const int kHandled[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};

// Handlers -> service thread; service thread -> main flow; main flow -> service thread.
int g_signal_pipe[2] = {-1, -1};
int g_wake_pipe[2] = {-1, -1};
int g_park_pipe[2] = {-1, -1};

std::atomic<bool> g_active{false};       // a handler object exists
std::atomic<bool> g_shutdown{false};     // a shutdown sequence has begun
std::atomic<bool> g_parked{false};       // the main flow has stopped for good
std::atomic<bool> g_closing{false};      // the handler object is being destroyed
std::atomic<bool> g_module_gone{false};  // the module's destruction has begun
std::atomic<long> g_service_tid{0};
std::mutex g_state_mutex;  // orders g_shutdown against g_closing
std::thread* g_service = nullptr;

alignas(16) char g_fault_stack[64 * 1024];

long current_tid() {
    return ::syscall(SYS_gettid);
}

bool on_service_thread() {
    return g_service_tid.load() == current_tid();
}

bool is_shutdown_signal(int sig) {
    return sig == SIGINT || sig == SIGTERM || sig == SIGSEGV;
}

void write_byte(int fd, unsigned char byte) {
    if (fd < 0) return;
    const int saved = errno;
    const ssize_t n = ::write(fd, &byte, 1);
    (void)n;
    errno = saved;
}

void drain(int fd) {
    unsigned char buffer[64];
    while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
    }
}

void wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, timeout_ms);
    drain(fd);
}

void make_pipe(int fds[2], bool nonblocking_read) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        fds[0] = fds[1] = -1;
        return;
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    if (nonblocking_read) ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
}

void close_pipe(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) ::close(fds[i]);
        fds[i] = -1;
    }
}

// The main flow stops here for good; the service thread ends the process.
[[noreturn]] void park() {
    g_parked = true;
    write_byte(g_park_pipe[1], 1);
    for (;;) ::pause();
}

void wake_main_flow() {
    write_byte(g_wake_pipe[1], 1);
}

// A SIGSEGV sent by another process is an order to end; a real fault must never return into
// the faulting code, so the faulting thread waits for the shutdown sequence and, should that
// not end the process in time, ends it itself.
void fault_action(int sig, siginfo_t* info, void*) {
    if (info != nullptr && info->si_code <= 0) {
        KvModuleSignalHandler::shutdown_handler(sig);
        return;
    }
    if (g_closing || !g_active || on_service_thread()) ::_exit(kv_exit::terminated);
    write_byte(g_signal_pipe[1], static_cast<unsigned char>(sig));
    g_parked = true;
    write_byte(g_park_pipe[1], 1);
    for (int i = 0; i < kFaultGraceTenths; ++i) {
        timespec tenth{0, 100 * 1000 * 1000};
        ::nanosleep(&tenth, nullptr);
    }
    ::_exit(kv_exit::terminated);
}

void install(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
}

void install_fault_action() {
    stack_t stack{};
    stack.ss_sp = g_fault_stack;
    stack.ss_size = sizeof g_fault_stack;
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = fault_action;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    ::sigaction(SIGSEGV, &action, nullptr);
}

void start_service_thread(void (*body)()) {
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGTSTP, SIGCONT, SIGPIPE}) sigaddset(&blocked, sig);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    g_service = new std::thread(body);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

std::unique_ptr<KvModuleSignalHandler> KvModuleSignalHandler::init(KvModuleUniversal* module) {
    return std::make_unique<KvModuleSignalHandler>(module);
}

KvModuleSignalHandler::KvModuleSignalHandler(KvModuleUniversal* module) {
    module_ptr_ = module;
    make_pipe(g_signal_pipe, false);
    make_pipe(g_wake_pipe, true);
    make_pipe(g_park_pipe, true);
    g_shutdown = false;
    g_parked = false;
    g_closing = false;
    g_module_gone = false;
    start_service_thread(&KvModuleSignalHandler::serve);
    g_active = true;
    install(SIGINT, shutdown_handler);
    install(SIGTERM, shutdown_handler);
    install_fault_action();
    install(SIGTSTP, pause_handler);
    install(SIGCONT, continue_handler);
    install(SIGPIPE, sigpipe_handler);
    kv_interruption::set_service_point(&KvModuleSignalHandler::service_point);
    kv_interruption::set_shutdown_point(&KvModuleSignalHandler::shutdown_point);
}

KvModuleSignalHandler::~KvModuleSignalHandler() {
    // The handler goes with its module, whose concrete part is destroyed by now: a shutdown
    // honoured from here on must not call into it (its operation has ended anyway).
    g_module_gone = true;
    service_point();
    kv_interruption::set_service_point(nullptr);
    kv_interruption::set_shutdown_point(nullptr);
    {
        std::unique_lock<std::mutex> lock(g_state_mutex);
        if (g_shutdown) {
            lock.unlock();
            park();
        }
        g_closing = true;
    }
    for (int sig : kHandled) ::signal(sig, SIG_DFL);
    stack_t disabled{};
    disabled.ss_flags = SS_DISABLE;
    ::sigaltstack(&disabled, nullptr);
    write_byte(g_signal_pipe[1], kStop);
    if (g_service != nullptr) {
        g_service->join();
        delete g_service;
        g_service = nullptr;
    }
    g_active = false;
    g_service_tid = 0;
    close_pipe(g_signal_pipe);
    close_pipe(g_wake_pipe);
    close_pipe(g_park_pipe);
}

void KvModuleSignalHandler::shutdown_handler(int sig) {
    if (is_shutdown_signal(sig)) write_byte(g_signal_pipe[1], static_cast<unsigned char>(sig));
}

void KvModuleSignalHandler::pause_handler(int sig) {
    if (sig == SIGTSTP && module_ptr_ != nullptr) write_byte(g_signal_pipe[1], SIGTSTP);
}

void KvModuleSignalHandler::continue_handler(int sig) {
    if (sig == SIGCONT && module_ptr_ != nullptr) write_byte(g_signal_pipe[1], SIGCONT);
}

void KvModuleSignalHandler::sigpipe_handler(int) {}

void KvModuleSignalHandler::run_shutdown(KvModuleUniversal* module) {
    wake_main_flow();
    kv_utils_common::kill_childs(static_cast<int>(::getpid()));
    while (!g_parked) wait_readable(g_park_pipe[0], 1000);
    if (module != nullptr && !g_module_gone) {
        try {
            module->handle_shutdown_signal();
        } catch (...) {
            // the exit code is 17 whatever the clean-up achieved
        }
    }
    KvLogStream(KvLogLvl::Info) << "Module was terminated. PID: " << ::getpid() << std::endl;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(kv_exit::terminated);
}

void KvModuleSignalHandler::run_pause(KvModuleUniversal* module) {
    module->send_signal_to_kvfd(SIGTSTP);
    module->set_to_pause();
    wake_main_flow();
}

void KvModuleSignalHandler::run_continue(KvModuleUniversal* module) {
    module->continue_working();
    wake_main_flow();
    module->send_signal_to_kvfd(SIGCONT);
}

void KvModuleSignalHandler::serve() {
    g_service_tid = current_tid();
    for (;;) {
        unsigned char sig = kStop;
        const ssize_t n = ::read(g_signal_pipe[0], &sig, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || sig == kStop) return;
        {
            std::lock_guard<std::mutex> lock(g_state_mutex);
            if (g_closing) continue;
            if (is_shutdown_signal(sig)) g_shutdown = true;
        }
        KvModuleUniversal* module = module_ptr_;
        if (is_shutdown_signal(sig)) run_shutdown(module);
        if (module == nullptr) continue;
        if (sig == SIGTSTP) run_pause(module);
        if (sig == SIGCONT) run_continue(module);
    }
}

int KvModuleSignalHandler::wake_fd() {
    return g_active ? g_wake_pipe[0] : -1;
}

void KvModuleSignalHandler::service_point() {
    if (!g_active || on_service_thread()) return;
    drain(g_wake_pipe[0]);
    for (;;) {
        if (g_shutdown) park();
        if (module_ptr_ == nullptr || !module_ptr_->is_paused()) return;
        wait_readable(g_wake_pipe[0], 1000);
    }
}

void KvModuleSignalHandler::shutdown_point() {
    if (!g_active || on_service_thread()) return;
    if (g_shutdown) park();
}
