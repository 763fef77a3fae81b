// The watchdog of slow deliveries. While one delivery (the matching and
// dispatch of one message) goes on for more than 100 ms, it writes
// "WARNING: Callbacks are taking longer than 100ms\n" to the diagnostic log,
// once for every further 100 ms. It only observes; it never interrupts.
//
// The delivery thread pays almost nothing per message: it stamps the
// delivery's number and start time into atomics and wakes the watchdog only
// when the watchdog sleeps idle. A watchdog that is timing sleeps to its
// deadline and then checks whether the delivery it timed is still running.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vrel::MessageBroker {

class Supervisor {
public:
    // Starts the watchdog thread; throws std::system_error if it cannot.
    explicit Supervisor(const std::atomic<bool>& stopFlag);
    // Requires `stopFlag` to be set already; returns once the thread ended.
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Called by the delivery thread around each delivery. They never wait
    // for the watchdog beyond the hand-over of its mutex.
    void notifyCallbacksStarted() noexcept;
    void notifyCallbacksFinished() noexcept;

private:
    using Clock = std::chrono::steady_clock;

    void run() noexcept;
    void watchOnce();
    void wake() noexcept;

    std::atomic<bool> callbacksRunning{false};
    std::atomic<std::uint64_t> deliveryNumber{0};  // of the latest delivery started
    std::atomic<Clock::rep> deliveryStart{0};      // its start, in Clock ticks
    std::atomic<bool> watchdogIdle{false};         // waiting without a deadline
    std::mutex mutex;
    std::condition_variable wakeup;
    std::thread watchdogThread;
    const std::atomic<bool>& stopFlag;

    // The watchdog thread's own bookkeeping.
    std::uint64_t warnedDelivery = 0;
    Clock::time_point lastWarning;
};

}  // namespace vrel::MessageBroker
