#include "delivery/MessageQueue.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "support/HandOver.h"
#include "support/platform/CpuRelax.h"
#include "support/platform/WordWait.h"

namespace vrel::MessageBroker {
namespace {
// Well under a microsecond: enough for the next message of a stream, short
// enough that a consumer woken on its publisher's processor gives it back
// at once.
constexpr int spinsBeforeSleeping = 16;

// The longest the consumer waits awake for a message after traffic, and so
// the most it spins once traffic has stopped. Messages closer together than
// this are taken without a wake-up.
constexpr std::int64_t longestWatch = 200'000;  // nanoseconds
// Processor pauses between two reads of the clock while watching.
constexpr int pausesPerClockRead = 64;

std::int64_t steadyNanoseconds() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

MessageQueue::MessageQueue() noexcept : tail(&stub), head(&stub) {}

MessageQueue::~MessageQueue() {
    // The broker destroys the queue after joining its consumer, and no
    // publisher is inside push any more (init and terminate run apart from
    // every other call): give back what was never taken, then the pool
    // gives back what its threads still hold.
    for (QueueNode* node = head->next.load(std::memory_order_acquire); node != nullptr;) {
        QueueNode* const next = node->next.load(std::memory_order_acquire);
        giveBack(*node);
        node = next;
    }
    giveBack(*head);
    flushGiveBacks();
}

void MessageQueue::push(std::string_view topic, std::string_view data1, std::string_view data2) {
    QueueNode& node = pool.take();  // throws before anything is queued
    try {
        node.message.assign(topic, data1, data2);
    } catch (...) {
        // Never queued: the node goes straight back, so its block can go.
        NodeBlock::giveBack(node.block, 1);
        throw;
    }
    // seq_cst: the order of these exchanges is the delivery order, and the
    // exchange is the store half of the pair with the consumer's sleep
    // (see waitAndTake): store the tail, then load consumerSleeping.
    QueueNode* const previous = tail.exchange(&node, std::memory_order_seq_cst);
    TMB_HAND_OVER(queueTail);
    // Release: paired with the consumer's acquire load of `next`, which then
    // sees the filled node.
    previous->next.store(&node, std::memory_order_release);
    TMB_HAND_OVER(queueSleepWord);
    // seq_cst load: the load half of the pair above. The exchange makes
    // sure only one publisher wakes a consumer that announced its sleep.
    if (consumerSleeping.load(std::memory_order_seq_cst) != 0 &&
        consumerSleeping.exchange(0, std::memory_order_seq_cst) != 0) {
        wakeOneOnWord(consumerSleeping);
    }
}

void MessageQueue::giveBack(QueueNode& node) noexcept {
    if (node.block == nullptr) return;                // the stub
    if (node.message.onHeap()) node.message.clear();  // a large message's buffer goes now
    if (node.block != givingBack) {
        flushGiveBacks();
        givingBack = node.block;
    }
    ++givingBackCount;
}

void MessageQueue::flushGiveBacks() noexcept {
    if (givingBack != nullptr) NodeBlock::giveBack(givingBack, givingBackCount);
    givingBack = nullptr;
    givingBackCount = 0;
}

void MessageQueue::wakeForStop() noexcept {
    // No message, no node: this runs on whatever thread takes the broker
    // apart, also one that ends the process and whose per-thread storage
    // (its node block) is already gone. seq_cst store of the flag, then of
    // the sleep word: the store half of the pair with the consumer's
    // announcement then load of the flag in waitAndTake. Either the
    // consumer sees the flag before it sleeps, or it announced its sleep
    // first, and then the word is 0 before the wake below.
    wakeUpPending.store(true, std::memory_order_seq_cst);
    consumerSleeping.store(0, std::memory_order_seq_cst);
    wakeOneOnWord(consumerSleeping);
}

QueueNode* MessageQueue::watch(std::int64_t emptySince) noexcept {
    // Reads only the link it waits for, as the short spin does, and the stop
    // flag between reads of the clock. Relaxed: a hint to stop watching;
    // the sleep path below reads the flag again with seq_cst.
    for (;;) {
        for (int pause = 0; pause < pausesPerClockRead; ++pause) {
            QueueNode* const next = head->next.load(std::memory_order_acquire);
            if (next != nullptr) return next;
            cpuRelax();
        }
        if (steadyNanoseconds() - emptySince >= watchBudget || wakeUpPending.load(std::memory_order_relaxed)) {
            return nullptr;
        }
        // Any other thread ready on this processor runs first: a publisher
        // that shares it is not held up by the watch.
        std::this_thread::yield();
    }
}

void MessageQueue::learnGap(std::int64_t gap) noexcept {
    // Twice the gap last seen, so that a steady rate with some jitter is
    // caught, and nothing once the gap is longer than the longest watch: a
    // trickle of messages costs no spinning.
    watchBudget = gap < longestWatch ? std::min(2 * gap, longestWatch) : 0;
}

QueueNode* MessageQueue::nextLinked() noexcept {
    QueueNode* next = head->next.load(std::memory_order_acquire);
    // A publisher that has swapped the tail but not yet linked its node is
    // a few instructions away from doing so.
    // Relaxed tail load: only a hint that a link is coming; the link itself
    // is read with acquire.
    for (int spin = 0; next == nullptr && tail.load(std::memory_order_relaxed) != head; ++spin) {
        if (spin < 64) {
            cpuRelax();
        } else {
            std::this_thread::yield();  // that publisher may have been preempted
        }
        next = head->next.load(std::memory_order_acquire);
    }
    return next;
}

const Message& MessageQueue::waitAndTake() noexcept {
    for (;;) {
        // The spin reads only the link it waits for: the tail's line is the
        // one every publisher swaps, and reading it here would pull it away
        // from them.
        QueueNode* next = head->next.load(std::memory_order_acquire);
        for (int spin = 0; next == nullptr && spin < spinsBeforeSleeping; ++spin) {
            cpuRelax();
            next = head->next.load(std::memory_order_acquire);
        }
        if (next == nullptr) next = nextLinked();
        if (next == nullptr && emptySince == 0) {
            // The queue has run dry. Messages came lately at intervals
            // shorter than the longest watch: wait awake for the next one
            // for about such an interval, since a sleeping consumer costs
            // the next message a wake-up (tens of microseconds when this
            // thread's processor has gone idle). The clock is read only
            // here, once the queue is empty, never per message.
            emptySince = steadyNanoseconds();
            if (watchBudget > 0) next = watch(emptySince);
        }
        if (next != nullptr) {
            if (emptySince != 0) {
                learnGap(steadyNanoseconds() - emptySince);
                emptySince = 0;
            }
            // The taken node becomes the new head; the old one, delivered
            // by the previous call, goes back to its block.
            QueueNode& delivered = *head;
            head = next;
            giveBack(delivered);
            return next->message;
        }
        // Nothing to do for a while, perhaps a long one: the blocks of the
        // nodes delivered so far go now.
        flushGiveBacks();
        // seq_cst: the load half of the pair with wakeForStop's stores.
        if (wakeUpPending.exchange(false, std::memory_order_seq_cst)) return emptyMessage;
        // Announce the sleep, then look at the tail once more. seq_cst, the
        // other pair with push's exchange then load: either this load sees
        // the publisher's tail, or the publisher sees the announcement and
        // wakes the consumer.
        consumerSleeping.store(1, std::memory_order_seq_cst);
        TMB_HAND_OVER(consumerSleep);
        if (tail.load(std::memory_order_seq_cst) != head || wakeUpPending.load(std::memory_order_seq_cst)) {
            consumerSleeping.store(0, std::memory_order_relaxed);
            continue;
        }
        // Sleeps only while the word still holds 1: a publisher that swapped
        // it to 0 before the sleep began is not slept through.
        waitOnWord(consumerSleeping, 1);
        // After a spurious return the word may still say so; a publisher
        // that swaps it meanwhile wakes nobody, which is harmless.
        consumerSleeping.store(0, std::memory_order_relaxed);
    }
}

}  // namespace vrel::MessageBroker
