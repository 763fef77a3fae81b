// The watchdog of slow deliveries. While one delivery (the matching and
// dispatch of one message) goes on, it writes
// "WARNING: Callbacks are taking longer than 100ms\n" to the diagnostic log
// at each full 100 ms since the delivery began. It only observes; it never
// interrupts. Never a warning before 100 ms of one delivery; one per full
// 100 ms; a slow logger may delay warnings, never remove one.
//
// The delivery thread pays little per message: it stamps the delivery's
// start (with a coarse clock, a few nanoseconds a read) and marks the
// delivery in the broker's DeliverySequence; at its end it marks the
// sequence again and loads one word of the watchdog's, the claim. Only when
// the claim asks for it does it read the clock again: to stamp the end of
// the delivery the watchdog times, or, while the watchdog is away (inside
// the logger, or within one of its looks), to count the warnings earned by
// a delivery the watchdog could not time. The watchdog writes those as soon as it
// is back. It wakes the watchdog only when the watchdog sleeps idle for
// good.
//
// The watchdog times a delivery from its start stamp, so its warnings do
// not drift, and counts only what it has seen: a clock read taken before a
// look that found the delivery still running, or the delivery's end stamp.
// While deliveries come and go, it looks every 50 ms without being woken:
// a delivery that began meanwhile is still timed from its start, since a
// warning can only be due a full period after it, and one that lasts a
// full period is still running at the next look unless the system runs the
// watchdog more than 50 ms late. Only after a look interval without any
// delivery does it sleep without a timeout, which the next delivery (or a
// count of warnings owed) ends by waking it. So a stream of
// short messages pays for no wake-up, and an idle broker uses no processor
// time.
//
// Threads: the constructor and destructor on the thread that builds or
// destroys the broker; deliveryStarted and deliveryFinished on the delivery
// thread only; run, and every logger call of the watchdog, on the watchdog
// thread.
//
// Memory ordering:
//   - startedAt is the data of a sequence lock whose sequence is the
//     DeliverySequence: released before the begin mark, read by the
//     watchdog between two seq_cst loads of the sequence (seqlock read), with
//     acquire, so a stamp of a later delivery shows as a moved sequence.
//   - The claim and the end mark are a store-load pair (Dekker): the
//     watchdog stores the claim, then loads the sequence; the delivery
//     thread stores its end mark, then loads the claim; all seq_cst. So a
//     delivery the watchdog finds running after it claimed it is stamped
//     at its end, and one that ends while the watchdog is away is counted.
//   - endedAt and owed counts are release/acquire publications: endedState
//     (with endedAt before it) and accounted are released by the delivery
//     thread and acquired by the watchdog.
//   - idle and the begin mark, and idle and owed, are store-load pairs
//     with the watchdog's store of idle then loads of the sequence and of
//     owed, all seq_cst: either the watchdog sees the delivery (or the
//     count), or the delivery thread sees it idle and wakes it.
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
    // Sleeps until a delivery runs, warnings are owed or a stop is
    // requested: a period at a time while deliveries were seen lately,
    // without a timeout after that.
    void waitWhileIdle(std::uint32_t observed);
    // Times the delivery in `observed` (odd) from its start (CoarseClock
    // nanoseconds); returns when it has ended, or on a stop, still away.
    // `countedBefore` is what `accounted` held once the delivery was seen.
    void timeDelivery(std::uint32_t observed, std::int64_t start, std::uint32_t countedBefore);
    // Whether the delivery `observed`, seen ended, was stamped as the one
    // timed (true: endedAt holds its end) rather than counted into owed.
    bool endStamped(std::uint32_t observed, std::uint32_t countedBefore) const noexcept;
    void writeOwedWarnings();
    void sleepUntil(std::int64_t deadline);
    void wake() noexcept;
    bool stopping() const noexcept { return stopFlag.load(std::memory_order_seq_cst); }

    // Written by the delivery thread only. `startedAt` is the start of the
    // delivery the sequence names, read like the data of a sequence lock.
    DeliverySequence& deliveries;
    std::atomic<std::int64_t> startedAt{0};
    std::int64_t startStamp = 0;               // the delivery thread's copy of startedAt
    std::atomic<std::uint32_t> endedState{0};  // the timed delivery's word once it finished
    std::atomic<std::int64_t> endedAt{0};      // and when; valid once endedState names it
    std::atomic<std::uint32_t> accounted{0};   // the last delivery counted into owed
    std::atomic<std::uint64_t> owed{0};        // warnings earned by deliveries nobody timed

    // Written by the watchdog thread only. The claim: the low half names the
    // delivery being timed (0: none), awayBit says every delivery that ends
    // is to be counted.
    static constexpr std::uint64_t awayBit = std::uint64_t{1} << 32;
    std::atomic<std::uint64_t> claim{0};
    std::atomic<bool> idle{false};  // waiting for a delivery without a deadline
    std::uint32_t lastSeen = 0;     // the word at the watchdog's previous look

    // The stamps' clock's resolution, in nanoseconds; read-only.
    const std::int64_t clockResolution = CoarseClock::resolutionNanoseconds();

    Mutex mutex;  // the watchdog's waits; guards no data, only the hand-over
    std::condition_variable wakeup;
    const std::atomic<bool>& stopFlag;
    Broker* const owner;         // null for a watchdog without a broker (tests)
    std::thread watchdogThread;  // last: starts once everything above exists
};

}  // namespace vrel::MessageBroker
