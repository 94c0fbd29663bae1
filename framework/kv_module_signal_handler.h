#pragma once
// The module's signals: SIGINT, SIGTERM and SIGSEGV end the module (every descendant process
// ended, the module's clean-up, Info "Module was terminated. PID: " and exit code 17), SIGTSTP
// pauses the module and its archiver, SIGCONT lets both continue, SIGPIPE is caught and does
// nothing (a write to a closed pipe fails instead of ending the module). Every other signal
// keeps its default disposition.
//
// Who does what:
//   - The signal handlers (asynchronous, on whatever thread the signal lands) only write the
//     signal's number into a pipe.
//   - The service thread, started by the constructor with the handled signals blocked, reads
//     the pipe and makes every transition below, so that tools, logging and file removal never
//     run on an interrupted stack.
//   - The main flow honours the phase at its service points: kv_interruption::service_point()
//     (every step of a sequence, every wait and poll, every tool run) holds it while Paused and
//     stops it for good from Stopping on; kv_interruption::shutdown_point() (inside a REST
//     transfer, after a tool run) only stops it. Stopped, it waits for the process to end.
//     Inside a held step both let it go on; the step's end is a service point.
//
// Phases and transitions (made by the service thread unless said otherwise):
//
//   Closed   --constructor (main flow)--> Running
//   Running  --SIGTSTP--> Paused     SIGTSTP forwarded to the archiver, Info "Module pid: <pid>
//                                    put on pause"
//   Paused   --SIGTSTP--> Paused     the same again
//   Paused   --SIGCONT--> Running    Info "Module pid: <pid> continue working", the main flow
//                                    released, then SIGCONT forwarded to the archiver
//   Running  --SIGCONT--> Running    the same, without a pause to end
//   Running, Paused --SIGINT, SIGTERM, SIGSEGV--> Stopping
//                                    a held step of the main flow (kv_interruption::HeldStep)
//                                    let finish, up to its limit; then every descendant process
//                                    ended (the archiver and any tool)
//   Stopping --the main flow has stopped--> CleaningUp
//                                    the module's clean-up (handle_shutdown_signal), unless the
//                                    module's destruction had begun; Info "Module was
//                                    terminated. PID: <pid>"; exit code 17. Nothing leaves it.
//   Running, Paused --destructor (main flow)--> Closed
//                                    default dispositions back, service thread joined; signals
//                                    still in the pipe are dropped
//   Stopping --destructor (main flow)--> the main flow stops there; CleaningUp follows without
//                                    the module's clean-up (its concrete part is gone)
//
// The clean-up never runs beside the operation it undoes: it waits until the main flow has
// stopped at a service point (a Warning is logged should that take more than a few seconds).
// A real fault (SIGSEGV raised by the processor) on the main flow stops the faulting thread
// where it is and starts Stopping; should the shutdown not end the process within 10 s, or
// should the fault hit the service thread, the process ends with 17 at once.

#include <memory>

class KvModuleUniversal;

class KvModuleSignalHandler {
  public:
    enum class Phase { Closed, Running, Paused, Stopping, CleaningUp };

    static std::unique_ptr<KvModuleSignalHandler> init(KvModuleUniversal* module);

    // Installs the six dispositions and starts the service thread; throws std::system_error
    // when a system call fails (nothing is left installed then). One object at a time.
    explicit KvModuleSignalHandler(KvModuleUniversal* module);
    KvModuleSignalHandler(const KvModuleSignalHandler&) = delete;
    KvModuleSignalHandler& operator=(const KvModuleSignalHandler&) = delete;
    // Puts back the default dispositions; a shutdown that has begun is carried out first.
    ~KvModuleSignalHandler();

    // The dispositions (asynchronous-signal-safe).
    static void shutdown_handler(int sig);
    static void pause_handler(int sig);
    static void continue_handler(int sig);
    static void sigpipe_handler(int sig);

    // The current phase; any thread.
    static Phase phase();

    // The module the sequences act on; set by the constructor, never cleared.
    static KvModuleUniversal* module_ptr_;

  private:
    // The service thread's loop and the sequences it carries out.
    static void serve();
    static void run_pause(KvModuleUniversal* module);
    static void run_continue(KvModuleUniversal* module);
    // Ends the process; returns only when the handler object closed first.
    static void run_shutdown(KvModuleUniversal* module);
};
