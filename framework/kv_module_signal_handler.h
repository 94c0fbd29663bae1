#pragma once
// The module's signal dispositions: SIGINT, SIGTERM and SIGSEGV end the module (exit code 17
// after its clean-up), SIGTSTP pauses it and the archiver, SIGCONT lets both continue, SIGPIPE
// is caught and does nothing.
//
// The handlers only note the signal. A service thread carries out the sequences, so that tools,
// logging and file removal never run on an interrupted stack; the main flow honours a pause or
// a shutdown at its next service point (KvModuleUniversal::service_signals), which include the
// archiver's output loop and the pause itself. A shutdown waits for the main flow to stop there
// before the module's clean-up runs, so the clean-up never races the operation it undoes.

#include <memory>

class KvModuleUniversal;

class KvModuleSignalHandler {
  public:
    static std::unique_ptr<KvModuleSignalHandler> init(KvModuleUniversal* module);

    explicit KvModuleSignalHandler(KvModuleUniversal* module);
    KvModuleSignalHandler(const KvModuleSignalHandler&) = delete;
    KvModuleSignalHandler& operator=(const KvModuleSignalHandler&) = delete;
    // Puts back the default dispositions; a shutdown that has begun is let finish first.
    ~KvModuleSignalHandler();

    static void shutdown_handler(int sig);
    static void pause_handler(int sig);
    static void continue_handler(int sig);
    static void sigpipe_handler(int sig);

    // For the main flow: a descriptor that becomes readable when a signal asks something of it
    // (-1 while no handler object exists), and the service point that honours it.
    static int wake_fd();
    static void service_point();
    static void shutdown_point();

    static KvModuleUniversal* module_ptr_;

  private:
    // The service thread and the sequences it carries out.
    static void serve();
    [[noreturn]] static void run_shutdown(KvModuleUniversal* module);
    static void run_pause(KvModuleUniversal* module);
    static void run_continue(KvModuleUniversal* module);
};
