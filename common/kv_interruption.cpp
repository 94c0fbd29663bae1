/*
 * Keeps process-wide hooks in atomics: a service point, a shutdown point, and open/close hooks for
 * held steps. Each caller loads a hook once and runs it only if one is installed. sleep_for splits
 * a wait into slices and runs the service point before each slice. HeldStep brackets a step with
 * the open and close hooks.
 */
#include "common/kv_interruption.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace kv_interruption {
namespace {

std::atomic<ServicePoint> g_point{nullptr};
std::atomic<ServicePoint> g_shutdown_point{nullptr};
using OpenPoint = void (*)(std::chrono::seconds);
std::atomic<OpenPoint> g_open_held{nullptr};
std::atomic<ServicePoint> g_close_held{nullptr};

void call(const std::atomic<ServicePoint>& installed) {
    // A single load means a hook being replaced concurrently is either the old one or the new one,
    // and the null check applies to the value actually called.
    const ServicePoint point = installed.load();
    if (point != nullptr) point();
}

}  // namespace

void set_service_point(ServicePoint point) noexcept {
    g_point.store(point);
}

void set_shutdown_point(ServicePoint point) noexcept {
    g_shutdown_point.store(point);
}

void set_held_step_points(HeldStepPoints points) noexcept {
    g_open_held.store(points.open);
    g_close_held.store(points.close);
}

void service_point() {
    call(g_point);
}

void shutdown_point() {
    call(g_shutdown_point);
}

void sleep_for(std::chrono::milliseconds duration) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + duration;
    for (;;) {
        service_point();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // A zero duration still runs the service point once before returning.
        if (left.count() <= 0) return;
        std::this_thread::sleep_for(std::min(left, kSlice));
    }
}

HeldStep::HeldStep(std::chrono::seconds limit) {
    const OpenPoint open = g_open_held.load();
    if (open != nullptr) {
        // An installed open hook takes the place of the service point call here.
        open(limit);
    } else {
        service_point();
    }
}

HeldStep::~HeldStep() {
    if (open_) call(g_close_held);
}

void HeldStep::close() {
    if (open_) {
        // Clearing open_ first keeps the destructor from running the close hook a second time.
        open_ = false;
        call(g_close_held);
    }
    // The service point runs even when the step was already closed.
    service_point();
}

}  // namespace kv_interruption
