// The watchdog of slow deliveries. While one delivery (the matching and
// dispatch of one message) goes on, it writes
// "WARNING: Callbacks are taking longer than 100ms\n" to the diagnostic log
// at each full 100 ms since the delivery began. It only observes; it never
// interrupts.
//
// The delivery thread pays little per message: it stamps the delivery's
// start (with a coarse clock, a few nanoseconds a read) into an atomic and
// marks the delivery in the broker's DeliverySequence, and wakes the watchdog only when the watchdog sleeps idle for
// good. The watchdog times the delivery from that stamp, so its warnings do
// not drift; it calls the logger with no lock held, and a logger that takes
// its time delays warnings but never loses one of the delivery being timed:
// once the logger returns, the watchdog writes every warning that fell due
// meanwhile, up to the delivery's end.
//
// While deliveries come and go, the watchdog looks every 100 ms without
// being woken: a delivery that began meanwhile is still timed from its
// start, since a warning can only be due a full period after it. Only after
// a whole period without any delivery does it sleep without a timeout,
// which the next delivery ends by waking it. So a stream of short messages
// never pays for a wake-up, and an idle broker uses no processor time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>

#include "support/DeliverySequence.h"
#include "support/Mutex.h"
#include "support/platform/CoarseClock.h"

namespace vrel::MessageBroker {

class Broker;

class Supervisor {
public:
    // Starts the watchdog thread, marked as `owner`'s (see ThreadContext.h);
    // throws std::system_error if it cannot. The sequence is written
    // through deliveryStarted and deliveryFinished only.
    Supervisor(DeliverySequence& deliveries, const std::atomic<bool>& stopFlag, Broker* owner);
    // Requires `stopFlag` to be set already; returns once the thread ended.
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Called by the delivery thread around each delivery, and by no other
    // thread. They never wait for the watchdog beyond the hand-over of its
    // mutex, and only when it sleeps idle. deliveryStarted returns the
    // delivery's word in the sequence.
    std::uint32_t deliveryStarted() noexcept;
    void deliveryFinished() noexcept;

private:
    void run() noexcept;
    // Sleeps until a delivery runs or a stop is requested: a period at a
    // time while deliveries were seen lately, without a timeout after that.
    void waitWhileIdle(std::uint32_t observed);
    // Times the delivery in `observed` (odd) from its start (CoarseClock
    // nanoseconds); returns when it has ended, or on a stop.
    void timeDelivery(std::uint32_t observed, std::int64_t start, std::int64_t seenRunning);
    void sleepUntil(std::int64_t deadline);
    void wake() noexcept;
    bool stopping() const noexcept { return stopFlag.load(std::memory_order_seq_cst); }

    // Written by the delivery thread only. `startedAt` is the start of the
    // delivery the sequence names, read like the data of a sequence lock.
    DeliverySequence& deliveries;
    std::atomic<std::int64_t> startedAt{0};
    std::atomic<std::uint32_t> endedState{0};  // a timed delivery's word when it finished
    std::atomic<std::int64_t> endedAt{0};      // and when; valid once endedState names it

    // Written by the watchdog thread only.
    std::atomic<std::uint32_t> timing{0};  // the word of the delivery being timed
    std::atomic<bool> idle{false};         // waiting for a delivery without a deadline
    std::uint32_t lastSeen = 0;            // the word at the watchdog's previous look

    // The stamps' clock's resolution, in nanoseconds; read-only.
    const std::int64_t clockResolution = CoarseClock::resolutionNanoseconds();

    Mutex mutex;  // the watchdog's waits; guards no data, only the hand-over
    std::condition_variable wakeup;
    const std::atomic<bool>& stopFlag;
    Broker* const owner;         // null for a watchdog without a broker (tests)
    std::thread watchdogThread;  // last: starts once everything above exists
};

}  // namespace vrel::MessageBroker
