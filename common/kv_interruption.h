#pragma once
// Where the program's waits let a pause or a shutdown take effect.
//
// Every wait of the program (REST requests and the pauses between their resends, polling
// loops, sleeps) calls service_point() at least every 100 ms, so that a signal takes effect
// within about a second wherever the main flow is. The common runtime knows nothing of the
// signals themselves: the framework's signal handler installs its own service point here for
// as long as it exists; without one, service_point() does nothing.

#include <chrono>

namespace kv_interruption {

using ServicePoint = void (*)();

// Installs point (nullptr removes it). Called by the signal handler on construction and
// destruction, from the main flow.
void set_service_point(ServicePoint point) noexcept;
// Installs the point behind shutdown_point() the same way.
void set_shutdown_point(ServicePoint point) noexcept;

// Honours the signals received so far, on the main flow: blocks while the module is paused
// and never returns once a shutdown has begun. Does nothing when no service point is
// installed or when called from the thread that carries out the signal sequences.
void service_point();

// Honours only a shutdown: never returns once one has begun, and does not hold for a pause.
// For places that must not stop half-way for a pause, such as a REST transfer in progress
// (libcurl's progress callback): the transfer finishes and the pause holds the main flow at
// its next service point. Does nothing without an installed point or on the signal thread.
void shutdown_point();

// Sleeps for duration in slices of at most kSlice, calling service_point() before each slice
// and once more at the end. A duration of zero or less only calls service_point().
constexpr std::chrono::milliseconds kSlice{100};
void sleep_for(std::chrono::milliseconds duration);

// A step of the main flow that a shutdown lets finish before it ends the program's tools: a
// request whose effect the caller learns only from its answer (the start of a program in a
// guest, whose process id a clean-up must have). While the step is open the service points
// neither pause nor stop the main flow; a shutdown waits for the step's end, at most the
// step's limit, before it ends the tools all the same (a tool ended so gives the step a
// failure, as any ended tool does). The step's work must be bounded by itself; the limit is
// for a tool that hangs.
//
// Opening the step is a service point (a pause holds before it, a shutdown that has begun
// stops the main flow there: the step never starts); close() ends it and is a service point
// too, so that a shutdown that waited for the step stops the main flow right there. The
// destructor only ends a step that close() did not. Main flow only; steps do not nest.
class HeldStep {
  public:
    explicit HeldStep(std::chrono::seconds limit);
    HeldStep(const HeldStep&) = delete;
    HeldStep& operator=(const HeldStep&) = delete;
    ~HeldStep();
    void close();

  private:
    bool open_ = true;
};

// What the signal handler installs for held steps: open(limit) honours the signals so far
// and then marks the step open; close() marks it ended. Installed and removed together with
// the service points; without them a held step does nothing.
struct HeldStepPoints {
    void (*open)(std::chrono::seconds limit) = nullptr;
    void (*close)() = nullptr;
};
void set_held_step_points(HeldStepPoints points) noexcept;

}  // namespace kv_interruption
