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

}  // namespace kv_interruption
