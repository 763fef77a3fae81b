#include "support/Supervisor.h"

#include <algorithm>

#include "support/DiagnosticLog.h"
#include "support/HandOver.h"
#include "support/ThreadContext.h"
#include "support/ThreadName.h"
#include "support/platform/CoarseClock.h"
#include "support/platform/PerThread.h"

namespace vrel::MessageBroker {
namespace {

constexpr std::int64_t warningPeriod = 100'000'000;  // nanoseconds
// The longest the watchdog sleeps while deliveries come. Half a period: a
// delivery of a full period that begins after one look is still running
// at the next, even if the system runs the watchdog up to half a period
// late.
constexpr std::int64_t lookInterval = warningPeriod / 2;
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
    startStamp = CoarseClock::nowNanoseconds();
    startedAt.store(startStamp, std::memory_order_release);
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
    // The sequence's seq_cst store, then the claim's seq_cst load: the
    // other half of the store-load pair with the watchdog's claim, then its
    // load of the sequence. Either the watchdog sees this delivery ended
    // before its claim could matter, or this thread sees the claim.
    const std::uint32_t finished = deliveries.end();
    TMB_HAND_OVER(endStamp);
    const std::uint64_t claimed = claim.load(std::memory_order_seq_cst);
    const bool timed = static_cast<std::uint32_t>(claimed) == finished;
    if (!timed && (claimed & awayBit) == 0) return;  // nearly always
    const std::int64_t now = CoarseClock::nowNanoseconds();
    if (timed) {
        endedAt.store(now, std::memory_order_relaxed);
        endedState.store(finished, std::memory_order_release);  // publishes endedAt
        return;
    }
    // The watchdog is away and never timed this delivery: count what it
    // earned, from a tick after its start, as the watchdog would.
    const std::int64_t due = (now - (startStamp + clockResolution)) / warningPeriod;
    if (due > 0) {
        // seq_cst, then idle's seq_cst load: the store-load pair with
        // waitWhileIdle's store of idle, then load of owed.
        owed.fetch_add(static_cast<std::uint64_t>(due), std::memory_order_seq_cst);
        if (idle.load(std::memory_order_seq_cst)) wake();
    }
    accounted.store(finished, std::memory_order_release);  // see endStamped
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
    const PerThreadEndsHere ownState;  // first: its objects go last, when the body ends
    markLibraryThread(owner, LibraryThreadRole::watchdog);
    setThreadName("Tarnwell/MessageBroker/Supervisor");
    while (!stopping()) {
        try {
            // Away from here until a delivery is timed or the watchdog
            // waits: every delivery that ends meanwhile is stamped or
            // counted, so none goes unseen behind the look or the logger.
            claim.store(awayBit, std::memory_order_seq_cst);
            writeOwedWarnings();
            TMB_HAND_OVER(watchdogLook);
            const std::uint32_t observed = deliveries.current();
            if (!DeliverySequence::running(observed)) {
                claim.store(0, std::memory_order_seq_cst);
                waitWhileIdle(observed);
                continue;
            }
            // What was counted into owed so far: deliveries before the one
            // observed, whose counts the delivery thread published before it
            // marked this one (acquire; the mark is a release).
            const std::uint32_t countedBefore = accounted.load(std::memory_order_acquire);
            // The start of the delivery `observed` names: if the delivery
            // thread moved on while the stamp was read, look again (the
            // delivery that ended was counted, the watchdog being away).
            const std::int64_t start = startedAt.load(std::memory_order_acquire);
            if (deliveries.current() != observed) continue;
            TMB_HAND_OVER(watchdogSeen);
            claim.store(awayBit | observed, std::memory_order_seq_cst);
            timeDelivery(observed, start, countedBefore);
        } catch (...) {
            // A wait the system refuses must not end the process; the
            // watchdog goes on.
        }
    }
}

void Supervisor::writeOwedWarnings() {
    // Acquire: paired with the delivery thread's seq_cst additions.
    for (std::uint64_t left = owed.exchange(0, std::memory_order_acquire); left > 0; --left) {
        if (stopping()) return;
        TMB_HAND_OVER(watchdogWarning);
        logDiagnostic(warningLine);
    }
}

void Supervisor::waitWhileIdle(std::uint32_t observed) {
    if (observed != lastSeen) {
        // Deliveries came and went since the last look: look again soon,
        // unwoken.
        lastSeen = observed;
        sleepUntil(CoarseClock::nowNanoseconds() + lookInterval);
        return;
    }
    WaitLock lock(mutex);
    idle.store(true, std::memory_order_seq_cst);  // see deliveryStarted and deliveryFinished
    while (!DeliverySequence::running(deliveries.current()) && owed.load(std::memory_order_seq_cst) == 0 &&
           !stopping()) {
        wakeup.wait(lock.native());
    }
    idle.store(false, std::memory_order_relaxed);
}

bool Supervisor::endStamped(std::uint32_t observed, std::uint32_t countedBefore) const noexcept {
    // The delivery thread stamps it or counts it a few instructions after
    // its end mark, which this thread has seen, and before it publishes
    // anything of a later delivery. So `accounted` first: once it has moved
    // on from what it held before the delivery was observed, the
    // delivery's own publication, whichever it was, is visible too
    // (acquire, each written with release).
    for (;;) {
        const std::uint32_t counted = accounted.load(std::memory_order_acquire);
        if (endedState.load(std::memory_order_acquire) == observed) return true;
        if (counted != countedBefore) return false;
        std::this_thread::yield();
    }
}

void Supervisor::timeDelivery(std::uint32_t observed, std::int64_t start, std::uint32_t countedBefore) {
    // Stamps a tick apart may be a tick less than a tick apart: counting
    // from a tick after the start stamp, no warning comes early.
    start += clockResolution;
    std::int64_t warned = 0;
    for (;;) {
        // How far the delivery has got: to a clock read taken before a look
        // that still finds it running, or to its end stamp. The claim names
        // it since before this first look, so its end is stamped, unless it
        // ended before the claim did, away: then it was counted into owed.
        TMB_HAND_OVER(watchdogClock);
        std::int64_t reached = CoarseClock::nowNanoseconds();
        const bool finished = deliveries.current() != observed;
        if (finished) {
            if (!endStamped(observed, countedBefore)) return;
            reached = endedAt.load(std::memory_order_relaxed);
        }
        const std::int64_t due = (reached - start) / warningPeriod;
        if (warned < due) {
            // Away while the logger runs, which is called with no lock held
            // (it may call the library, and take its time); then look again
            // before sleeping, so that a delivery that began meanwhile is
            // either found running or counted at its end.
            claim.store(awayBit | observed, std::memory_order_seq_cst);
            for (; warned < due; ++warned) {
                if (stopping()) return;
                TMB_HAND_OVER(watchdogWarning);
                logDiagnostic(warningLine);
            }
            if (finished) return;
            continue;
        }
        if (finished || stopping()) return;
        // The delivery ran at this look, so no other has begun: only its
        // own end needs a stamp while the watchdog sleeps, to its next
        // warning or its next look, whichever comes first.
        claim.store(observed, std::memory_order_seq_cst);
        sleepUntil(std::min(start + (warned + 1) * warningPeriod, reached + lookInterval));
    }
}

// Until the deadline or a stop. The delivery thread does not wake a timing
// watchdog: at the deadline it finds out whether the delivery still runs.
void Supervisor::sleepUntil(std::int64_t deadline) {
    // The condition variable waits on the steady clock: the same span from now.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(deadline - CoarseClock::nowNanoseconds());
    {
        WaitLock lock(mutex);
        while (!stopping() && std::chrono::steady_clock::now() < until) wakeup.wait_until(lock.native(), until);
    }
    TMB_HAND_OVER(watchdogWake);
}

}  // namespace vrel::MessageBroker
