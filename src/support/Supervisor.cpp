#include "support/Supervisor.h"

#include "interface/Reporting.h"
#include "support/LibraryThread.h"
#include "support/ThreadName.h"

namespace vrel::MessageBroker {
namespace {

constexpr std::chrono::milliseconds warningPeriod{100};
constexpr const char* warningLine = "WARNING: Callbacks are taking longer than 100ms\n";

std::chrono::steady_clock::time_point periodEnd(std::chrono::steady_clock::time_point start) {
    if (start > std::chrono::steady_clock::time_point::max() - warningPeriod) {
        return std::chrono::steady_clock::time_point::max();
    }
    return start + warningPeriod;
}

}  // namespace

Supervisor::Supervisor(const std::atomic<bool>& stopFlag) : stopFlag(stopFlag) {
    watchdogThread = std::thread([this] { run(); });
}

Supervisor::~Supervisor() {
    wake();
    watchdogThread.join();
}

void Supervisor::notifyCallbacksStarted() noexcept {
    deliveryStart.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    deliveryNumber.fetch_add(1, std::memory_order_release);
    callbacksRunning.store(true);
    // Paired with the watchdog storing watchdogIdle before it tests
    // callbacksRunning: one of the two sees the other's store.
    if (watchdogIdle.load()) wake();
}

void Supervisor::notifyCallbacksFinished() noexcept {
    // A timing watchdog finds this at its deadline; an idle one needs nothing.
    callbacksRunning.store(false);
}

// Taking and releasing the mutex before the signal: the watchdog tests its
// flags only under the mutex, so it either sees the change or is already
// waiting when the signal comes. No wake-up is lost.
void Supervisor::wake() noexcept {
    { const std::lock_guard lock(mutex); }
    wakeup.notify_one();
}

void Supervisor::run() noexcept {
    markLibraryThread();
    setThreadName("Tarnwell/MessageBroker/Supervisor");
    while (!stopFlag.load()) {
        try {
            watchOnce();
        } catch (...) {
            // A failing wait must not end the process; the watchdog goes on.
        }
    }
}

void Supervisor::watchOnce() {
    std::unique_lock lock(mutex);
    if (!callbacksRunning.load()) {
        // Idle: no timeout, so an idle broker costs no processor time.
        watchdogIdle.store(true);
        wakeup.wait(lock, [this] { return callbacksRunning.load() || stopFlag.load(); });
        watchdogIdle.store(false);
    }
    if (stopFlag.load()) return;

    // Time the delivery running now: from its start, or from the last warning
    // if it has already been warned about. The deadline is never renewed.
    const std::uint64_t watched = deliveryNumber.load(std::memory_order_acquire);
    const Clock::time_point start =
        watched == warnedDelivery ? lastWarning
                                  : Clock::time_point(Clock::duration(deliveryStart.load(std::memory_order_relaxed)));
    wakeup.wait_until(lock, periodEnd(start), [this] { return stopFlag.load(); });
    if (stopFlag.load()) return;
    if (callbacksRunning.load() && deliveryNumber.load(std::memory_order_acquire) == watched) {
        logDiagnostic(warningLine);
        warnedDelivery = watched;
        lastWarning = Clock::now();
    }
}

}  // namespace vrel::MessageBroker
