#include "support/Supervisor.h"

#include <chrono>

#include "interface/Reporting.h"
#include "support/LibraryThread.h"
#include "support/ThreadName.h"

namespace vrel::MessageBroker {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds warningPeriod{100};
constexpr const char* warningLine = "WARNING: Callbacks are taking longer than 100ms\n";

Clock::time_point deadlineFromNow() {
    const Clock::time_point now = Clock::now();
    if (now > Clock::time_point::max() - warningPeriod) return Clock::time_point::max();
    return now + warningPeriod;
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
    callbacksRunning.exchange(true);
    wake();
}

void Supervisor::notifyCallbacksFinished() noexcept {
    callbacksRunning.exchange(false);
    wake();
}

// A flag change followed by taking and releasing the mutex, then the signal:
// the watchdog tests its flags only under the mutex, so it either sees the
// change or is already waiting when the signal comes. No wake-up is lost.
void Supervisor::wake() noexcept {
    { const std::lock_guard lock(mutex); }
    wakeup.notify_one();
}

void Supervisor::run() noexcept {
    markLibraryThread();
    setThreadName("Tarnwell/MessageBroker/Supervisor");
    while (!stopFlag.load()) {
        try {
            watchOneDelivery();
        } catch (...) {
            // A failing wait must not end the process; the watchdog goes on.
        }
    }
}

void Supervisor::watchOneDelivery() {
    std::unique_lock lock(mutex);
    // Idle: no timeout, so an idle broker costs no processor time.
    wakeup.wait(lock, [this] { return callbacksRunning.load() || stopFlag.load(); });
    // The deadline is fixed once; wake-ups before it do not renew it.
    const Clock::time_point deadline = deadlineFromNow();
    const bool ended =
        wakeup.wait_until(lock, deadline, [this] { return !callbacksRunning.load() || stopFlag.load(); });
    if (!ended) logDiagnostic(warningLine);
}

}  // namespace vrel::MessageBroker
