#include "support/Supervisor.h"

#include "support/DiagnosticLog.h"
#include "support/HandOver.h"
#include "support/ThreadContext.h"
#include "support/ThreadName.h"
#include "support/platform/CoarseClock.h"

namespace vrel::MessageBroker {
namespace {

constexpr std::int64_t warningPeriod = 100'000'000;  // nanoseconds
constexpr const char* warningLine = "WARNING: Callbacks are taking longer than 100ms\n";

}  // namespace

Supervisor::Supervisor(DeliverySequence& deliveries, const std::atomic<bool>& stopFlag, Broker* owner)
    : deliveries(deliveries), stopFlag(stopFlag), owner(owner), watchdogThread([this] { run(); }) {}

Supervisor::~Supervisor() {
    wake();
    watchdogThread.join();
}

std::uint32_t Supervisor::deliveryStarted() noexcept {
    // The stamp goes out like the data of a sequence lock. Release: paired
    // with the watchdog's acquire load of it in run(); a watchdog that reads
    // this stamp then also sees the previous delivery's end in the
    // sequence, and so finds that the sequence moved on from the delivery
    // it read.
    startedAt.store(CoarseClock::nowNanoseconds(), std::memory_order_release);
    TMB_HAND_OVER(startStamp);
    // The sequence's seq_cst store pairs with the watchdog's store to
    // `idle` followed by its load of the sequence in waitWhileIdle. Of the
    // two store-then-load pairs, one sees the other's store: either the
    // watchdog finds a delivery running, or this thread finds it idle and
    // wakes it.
    const std::uint32_t delivery = deliveries.begin();
    if (idle.load(std::memory_order_seq_cst)) wake();
    return delivery;
}

void Supervisor::deliveryFinished() noexcept {
    // The sequence's seq_cst store pairs with the watchdog's store to
    // `timing` followed by its load of the sequence. Either the watchdog
    // sees this delivery finished before it starts timing it, or this
    // thread sees it timed and stamps the end, from which the watchdog
    // counts the warnings still due.
    const std::uint32_t finished = deliveries.end();
    TMB_HAND_OVER(endStamp);
    if (timing.load(std::memory_order_seq_cst) == finished) {
        endedAt.store(CoarseClock::nowNanoseconds(), std::memory_order_relaxed);
        endedState.store(finished, std::memory_order_release);  // publishes endedAt
    }
}

// The watchdog tests its conditions only under the mutex, and a waker takes
// and releases the mutex before it signals: the watchdog either sees the
// change or is already waiting when the signal comes. No wake-up is lost.
void Supervisor::wake() noexcept {
    try {
        const MutexLock handOver(mutex);
    } catch (...) {
        // A mutex the system refuses: signal anyway; at worst the watchdog
        // notices the delivery at its next wake-up.
    }
    wakeup.notify_one();
}

void Supervisor::run() noexcept {
    markLibraryThread(owner, LibraryThreadRole::watchdog);
    setThreadName("Tarnwell/MessageBroker/Supervisor");
    while (!stopping()) {
        try {
            TMB_HAND_OVER(watchdogLook);
            const std::uint32_t observed = deliveries.current();
            if (!DeliverySequence::running(observed)) {
                waitWhileIdle(observed);
                continue;
            }
            // The start of the delivery `observed` names: if the delivery
            // thread moved on while the stamp was read, read again.
            const std::int64_t start = startedAt.load(std::memory_order_acquire);
            if (deliveries.current() != observed) continue;
            TMB_HAND_OVER(watchdogClock);
            timeDelivery(observed, start, CoarseClock::nowNanoseconds());
        } catch (...) {
            // A wait the system refuses must not end the process; the
            // watchdog goes on.
        }
    }
}

void Supervisor::waitWhileIdle(std::uint32_t observed) {
    if (observed != lastSeen) {
        // Deliveries came and went since the last look: look again in a
        // period, unwoken.
        lastSeen = observed;
        sleepUntil(CoarseClock::nowNanoseconds() + warningPeriod);
        return;
    }
    WaitLock lock(mutex);
    idle.store(true, std::memory_order_seq_cst);  // see deliveryStarted
    while (!DeliverySequence::running(deliveries.current()) && !stopping()) wakeup.wait(lock.native());
    idle.store(false, std::memory_order_relaxed);
}

void Supervisor::timeDelivery(std::uint32_t observed, std::int64_t start, std::int64_t seenRunning) {
    // Stamps a tick apart may be a tick less than a tick apart: counting
    // from a tick after the start stamp, no warning comes early.
    start += clockResolution;
    timing.store(observed, std::memory_order_seq_cst);  // see deliveryFinished
    std::int64_t warned = 0;
    for (bool firstLook = true;; firstLook = false) {
        // How far the delivery has got: to now while it runs, to its end
        // once it has finished. A delivery that finished before the
        // delivery thread could see it timed has no end stamp, and only the
        // first look can find it so: it ran at least until this thread saw
        // it running. Any later finish is stamped, the stamp following the
        // sequence's store within a few instructions.
        TMB_HAND_OVER(watchdogClock);
        std::int64_t reached = CoarseClock::nowNanoseconds();
        bool finished = false;
        if (deliveries.current() != observed) {
            finished = true;
            bool stamped = endedState.load(std::memory_order_acquire) == observed;
            while (!firstLook && !stamped) {
                std::this_thread::yield();
                stamped = endedState.load(std::memory_order_acquire) == observed;
            }
            reached = stamped ? endedAt.load(std::memory_order_relaxed) : seenRunning;
        }
        // The logger is called with no lock held: it may call the library.
        for (const std::int64_t due = (reached - start) / warningPeriod; warned < due; ++warned) {
            if (stopping()) return;
            TMB_HAND_OVER(watchdogWarning);
            logDiagnostic(warningLine);
        }
        if (finished || stopping()) return;
        sleepUntil(start + (warned + 1) * warningPeriod);
    }
}

// Until the deadline or a stop. The delivery thread does not wake a timing
// watchdog: at the deadline it finds out whether the delivery still runs.
void Supervisor::sleepUntil(std::int64_t deadline) {
    // The condition variable waits on the steady clock: the same span from now.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(deadline - CoarseClock::nowNanoseconds());
    WaitLock lock(mutex);
    while (!stopping() && std::chrono::steady_clock::now() < until) wakeup.wait_until(lock.native(), until);
}

}  // namespace vrel::MessageBroker
