#include "framework/kv_module_signal_handler.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/kv_interruption.h"
#include "common/kv_logger.h"
#include "common/kv_utils_common.h"
#include "framework/kv_module_exit_code.h"
#include "framework/kv_module_universal.h"

KvModuleUniversal* KvModuleSignalHandler::module_ptr_ = nullptr;

namespace {

using Phase = KvModuleSignalHandler::Phase;

// Bytes on the pipe besides signal numbers: stop the service thread; the main flow faulted.
constexpr unsigned char kStop = 0;
constexpr unsigned char kFault = 0xff;
// How long a faulting thread waits for the shutdown sequence before it ends the process itself.
constexpr int kFaultGraceTenths = 100;
// After this long without the main flow stopping, the waiting shutdown says so in the log.
constexpr std::chrono::seconds kMainFlowNotice{5};

const int kHandled[] = {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE};

// The phase and what the service thread and the main flow tell each other, under one mutex.
struct SharedState {
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::Closed;
    bool main_stopped = false;  // the main flow has stopped for good (or faulted)
    bool module_gone = false;   // the module's destruction has begun
    // The main flow is in a held step (kv_interruption::HeldStep) that a shutdown lets finish,
    // for at most held_limit, before it ends the tools.
    bool held = false;
    std::chrono::seconds held_limit{0};
};
SharedState g_state;

// Handlers -> service thread. The write end is read by handlers, hence atomic.
std::atomic<int> g_pipe_write{-1};
int g_pipe_read = -1;
std::atomic<long> g_service_tid{0};
std::thread g_service;
// Set by the fault action (which may not lock the mutex): the main flow has stopped where it
// faulted.
std::atomic<bool> g_main_faulted{false};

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

// A failed system call of the set-up: throws, naming it.
void check(int result, const char* call) {
    if (result != 0) throw std::system_error(errno, std::generic_category(), call);
}

// A failed system call of the tear-down, which must go on: reported on stderr.
void report_failure(int result, const char* call) {
    if (result != 0)
        std::cerr << "KvModuleSignalHandler: " << call << ": " << std::strerror(errno) << std::endl;
}

// Asynchronous-signal-safe. A full pipe (a flood of signals) drops the byte: the signals already
// waiting there are carried out.
void note(unsigned char byte) {
    const int fd = g_pipe_write.load();
    if (fd < 0) return;
    const int saved = errno;
    const ssize_t written = ::write(fd, &byte, 1);
    (void)written;
    errno = saved;
}

// ---- the pipe ---------------------------------------------------------------------------

void open_pipe() {
    int fds[2];
    check(::pipe2(fds, O_CLOEXEC), "pipe2");
    g_pipe_read = fds[0];
    g_pipe_write = fds[1];
    const int flags = ::fcntl(fds[1], F_GETFL);
    check(flags < 0 ? -1 : ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK), "fcntl");
}

void close_pipe() {
    const int write_end = g_pipe_write.exchange(-1);
    if (write_end >= 0) report_failure(::close(write_end), "close");
    if (g_pipe_read >= 0) report_failure(::close(g_pipe_read), "close");
    g_pipe_read = -1;
}

// The next byte; kStop when the pipe fails.
unsigned char next_byte() {
    for (;;) {
        unsigned char byte = kStop;
        const ssize_t n = ::read(g_pipe_read, &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        return kStop;
    }
}

// ---- the main flow ------------------------------------------------------------------------

// The main flow stops here for good; the service thread ends the process.
[[noreturn]] void stop_main_flow(std::unique_lock<std::mutex>& lock) {
    g_state.main_stopped = true;
    g_state.changed.notify_all();
    for (;;) g_state.changed.wait(lock);
}

// Returns once the phase lets the main flow go on: holds it while Paused, stops it for good
// from Stopping on.
void honour_phase(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        switch (g_state.phase) {
            case Phase::Closed:
            case Phase::Running:
                return;
            case Phase::Paused:
                g_state.changed.wait(lock);
                break;
            case Phase::Stopping:
            case Phase::CleaningUp:
                stop_main_flow(lock);
        }
    }
}

void main_flow_service_point() {
    if (on_service_thread()) return;
    std::unique_lock<std::mutex> lock(g_state.mutex);
    if (!g_state.held) honour_phase(lock);
}

void main_flow_shutdown_point() {
    if (on_service_thread()) return;
    std::unique_lock<std::mutex> lock(g_state.mutex);
    if (g_state.held) return;
    if (g_state.phase == Phase::Stopping || g_state.phase == Phase::CleaningUp) {
        stop_main_flow(lock);
    }
}

// A held step opens as a service point would let the main flow go on.
void main_flow_open_held_step(std::chrono::seconds limit) {
    if (on_service_thread()) return;
    std::unique_lock<std::mutex> lock(g_state.mutex);
    honour_phase(lock);
    g_state.held = true;
    g_state.held_limit = limit;
}

void main_flow_close_held_step() {
    if (on_service_thread()) return;
    std::lock_guard<std::mutex> lock(g_state.mutex);
    g_state.held = false;
    g_state.changed.notify_all();
}

// ---- the service thread's transitions -----------------------------------------------------

// Moves from one of the phases `from` to `to`; false (nothing changed) from any other phase.
bool transition(std::initializer_list<Phase> from, Phase to) {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    for (Phase phase : from) {
        if (g_state.phase != phase) continue;
        g_state.phase = to;
        g_state.changed.notify_all();
        return true;
    }
    return false;
}

// Waits until the main flow has stopped; true when the module is still whole.
bool wait_for_main_flow() {
    const auto stopped = [] { return g_state.main_stopped || g_main_faulted.load(); };
    const auto notice = std::chrono::steady_clock::now() + kMainFlowNotice;
    bool noticed = false;
    std::unique_lock<std::mutex> lock(g_state.mutex);
    // in slices: a fault does not notify
    while (!g_state.changed.wait_for(lock, kv_interruption::kSlice, stopped)) {
        if (noticed || std::chrono::steady_clock::now() < notice) continue;
        noticed = true;
        lock.unlock();
        KvLogStream(KvLogLvl::Warning)
            << "Shutdown waits for the main flow of module pid: " << ::getpid() << " to stop"
            << std::endl;
        lock.lock();
    }
    g_state.phase = Phase::CleaningUp;
    return !g_state.module_gone;
}

// A held step of the main flow is let finish, up to its limit, before the tools are ended.
void wait_for_held_step() {
    std::unique_lock<std::mutex> lock(g_state.mutex);
    const auto over = [] { return !g_state.held || g_state.main_stopped || g_main_faulted.load(); };
    if (over()) return;
    const std::chrono::seconds limit = g_state.held_limit;
    lock.unlock();
    KvLogStream(KvLogLvl::Info) << "Shutdown waits for the answer to a request under way, at most "
                                << limit.count() << " s" << std::endl;
    lock.lock();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // in slices: a fault does not notify
    while (!g_state.changed.wait_for(lock, kv_interruption::kSlice, over)) {
        if (std::chrono::steady_clock::now() < deadline) continue;
        lock.unlock();
        KvLogStream(KvLogLvl::Warning)
            << "The request under way has not been answered within " << limit.count()
            << " s: it is ended with the other tools" << std::endl;
        return;
    }
}

// ---- dispositions -------------------------------------------------------------------------

// A SIGSEGV sent by another process is an order to end; a real fault must never return into
// the faulting code, so the faulting thread waits for the shutdown sequence and, should that
// not end the process in time, ends it itself.
void fault_action(int sig, siginfo_t* info, void*) {
    if (info != nullptr && info->si_code <= 0) {
        KvModuleSignalHandler::shutdown_handler(sig);
        return;
    }
    if (g_pipe_write.load() < 0 || on_service_thread()) ::_exit(kv_exit::terminated);
    g_main_faulted = true;
    note(kFault);
    for (int i = 0; i < kFaultGraceTenths; ++i) {
        timespec tenth{0, 100 * 1000 * 1000};
        ::nanosleep(&tenth, nullptr);
    }
    ::_exit(kv_exit::terminated);
}

void install(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    check(sigemptyset(&action.sa_mask), "sigemptyset");
    action.sa_flags = SA_RESTART;
    check(::sigaction(sig, &action, nullptr), "sigaction");
}

void install_fault_action() {
    stack_t stack{};
    stack.ss_sp = g_fault_stack;
    stack.ss_size = sizeof g_fault_stack;
    check(::sigaltstack(&stack, nullptr), "sigaltstack");
    struct sigaction action {};
    action.sa_sigaction = fault_action;
    check(sigemptyset(&action.sa_mask), "sigemptyset");
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    check(::sigaction(SIGSEGV, &action, nullptr), "sigaction");
}

void install_dispositions() {
    install(SIGINT, KvModuleSignalHandler::shutdown_handler);
    install(SIGTERM, KvModuleSignalHandler::shutdown_handler);
    install_fault_action();
    install(SIGTSTP, KvModuleSignalHandler::pause_handler);
    install(SIGCONT, KvModuleSignalHandler::continue_handler);
    install(SIGPIPE, KvModuleSignalHandler::sigpipe_handler);
}

void restore_default_dispositions() {
    for (int sig : kHandled) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        report_failure(::sigaction(sig, &action, nullptr), "sigaction");
    }
    stack_t disabled{};
    disabled.ss_flags = SS_DISABLE;
    report_failure(::sigaltstack(&disabled, nullptr), "sigaltstack");
}

// The service thread starts with the handled signals blocked, so that they land on the main
// flow (a fault is synchronous and lands where it happens).
void start_service_thread(void (*body)()) {
    sigset_t blocked;
    sigset_t previous;
    check(sigemptyset(&blocked), "sigemptyset");
    for (int sig : {SIGINT, SIGTERM, SIGTSTP, SIGCONT, SIGPIPE}) {
        check(sigaddset(&blocked, sig), "sigaddset");
    }
    errno = ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    check(errno == 0 ? 0 : -1, "pthread_sigmask");
    try {
        g_service = std::thread(body);
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    errno = ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    check(errno == 0 ? 0 : -1, "pthread_sigmask");
}

void stop_service_thread() {
    note(kStop);
    if (g_service.joinable()) g_service.join();
    g_service_tid = 0;
}

}  // namespace

std::unique_ptr<KvModuleSignalHandler> KvModuleSignalHandler::init(KvModuleUniversal* module) {
    return std::make_unique<KvModuleSignalHandler>(module);
}

KvModuleSignalHandler::KvModuleSignalHandler(KvModuleUniversal* module) {
    module_ptr_ = module;
    {
        std::lock_guard<std::mutex> lock(g_state.mutex);
        g_state.phase = Phase::Running;
        g_state.main_stopped = false;
        g_state.module_gone = false;
        g_state.held = false;
    }
    g_main_faulted = false;
    try {
        open_pipe();
        start_service_thread(&KvModuleSignalHandler::serve);
        install_dispositions();
    } catch (...) {
        restore_default_dispositions();
        transition({Phase::Running}, Phase::Closed);
        stop_service_thread();
        close_pipe();
        throw;
    }
    kv_interruption::set_service_point(&main_flow_service_point);
    kv_interruption::set_shutdown_point(&main_flow_shutdown_point);
    kv_interruption::set_held_step_points({&main_flow_open_held_step, &main_flow_close_held_step});
}

KvModuleSignalHandler::~KvModuleSignalHandler() {
    // The handler goes with its module, whose concrete part is destroyed by now: a shutdown
    // carried out from here on must not call into it (its operation has ended anyway).
    {
        std::unique_lock<std::mutex> lock(g_state.mutex);
        g_state.module_gone = true;
        if (g_state.phase == Phase::Stopping || g_state.phase == Phase::CleaningUp) {
            stop_main_flow(lock);
        }
        g_state.phase = Phase::Closed;
        g_state.changed.notify_all();
    }
    kv_interruption::set_service_point(nullptr);
    kv_interruption::set_shutdown_point(nullptr);
    kv_interruption::set_held_step_points({});
    restore_default_dispositions();
    stop_service_thread();
    close_pipe();
}

void KvModuleSignalHandler::shutdown_handler(int sig) {
    if (is_shutdown_signal(sig)) note(static_cast<unsigned char>(sig));
}

void KvModuleSignalHandler::pause_handler(int sig) {
    if (sig == SIGTSTP && module_ptr_ != nullptr) note(SIGTSTP);
}

void KvModuleSignalHandler::continue_handler(int sig) {
    if (sig == SIGCONT && module_ptr_ != nullptr) note(SIGCONT);
}

void KvModuleSignalHandler::sigpipe_handler(int) {}

KvModuleSignalHandler::Phase KvModuleSignalHandler::phase() {
    std::lock_guard<std::mutex> lock(g_state.mutex);
    return g_state.phase;
}

// ---- the service thread ------------------------------------------------------------------

void KvModuleSignalHandler::run_pause(KvModuleUniversal* module) {
    if (!transition({Phase::Running, Phase::Paused}, Phase::Paused)) return;
    module->send_signal_to_kvfd(SIGTSTP);
    module->set_to_pause();
}

void KvModuleSignalHandler::run_continue(KvModuleUniversal* module) {
    {
        std::lock_guard<std::mutex> lock(g_state.mutex);
        if (g_state.phase != Phase::Running && g_state.phase != Phase::Paused) return;
    }
    module->continue_working();
    transition({Phase::Paused}, Phase::Running);
    module->send_signal_to_kvfd(SIGCONT);
}

void KvModuleSignalHandler::run_shutdown(KvModuleUniversal* module) {
    // (the handler object closed in the meantime: the signal came too late)
    if (!transition({Phase::Running, Phase::Paused}, Phase::Stopping)) return;
    wait_for_held_step();
    kv_utils_common::kill_childs(static_cast<int>(::getpid()));
    if (wait_for_main_flow() && module != nullptr) {
        try {
            module->handle_shutdown_signal();
        } catch (...) {
            // the exit code is 17 whatever the clean-up achieved
        }
        module->release_resource_lock();
    }
    KvLogStream(KvLogLvl::Info) << "Module was terminated. PID: " << ::getpid() << std::endl;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    ::_exit(kv_exit::terminated);
}

void KvModuleSignalHandler::serve() {
    g_service_tid = current_tid();
    for (unsigned char byte = next_byte(); byte != kStop; byte = next_byte()) {
        KvModuleUniversal* module = module_ptr_;
        if (byte == kFault || is_shutdown_signal(byte)) {
            run_shutdown(module);
        } else if (module != nullptr && byte == SIGTSTP) {
            run_pause(module);
        } else if (module != nullptr && byte == SIGCONT) {
            run_continue(module);
        }
    }
}
