// The watchdog of slow deliveries. While one delivery (the matching and
// dispatch of one message) goes on for more than 100 ms, it writes
// "WARNING: Callbacks are taking longer than 100ms\n" to the diagnostic log,
// once for every further 100 ms. It only observes; it never interrupts.
#pragma once

#include <atomic>
#include <condition_variable>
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

    // Called by the delivery thread around each delivery. Never wait for the
    // watchdog beyond the hand-over of its mutex.
    void notifyCallbacksStarted() noexcept;
    void notifyCallbacksFinished() noexcept;

private:
    void run() noexcept;
    void watchOneDelivery();
    void wake() noexcept;

    std::atomic<bool> callbacksRunning{false};
    std::mutex mutex;
    std::condition_variable wakeup;
    std::thread watchdogThread;
    const std::atomic<bool>& stopFlag;
};

}  // namespace vrel::MessageBroker
