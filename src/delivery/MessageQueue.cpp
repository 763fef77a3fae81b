#include "delivery/MessageQueue.h"

#include <thread>
#include <utility>

#include "support/platform/CpuRelax.h"
#include "support/platform/WordWait.h"

namespace vrel::MessageBroker {
namespace {
// Well under a microsecond: enough for the next message of a stream, short
// enough that a consumer woken on its publisher's processor gives it back
// at once.
constexpr int spinsBeforeSleeping = 16;
}  // namespace

MessageQueue::MessageQueue() noexcept : tail(&stub), head(&stub) {}

MessageQueue::~MessageQueue() {
    // The broker destroys the queue after joining its consumer, and no
    // publisher is inside push any more (init and terminate run apart from
    // every other call): free what was never taken.
    for (Node* node = head->next.load(std::memory_order_acquire); node != nullptr;) {
        std::unique_ptr<Node> owned(node);
        node = owned->next.load(std::memory_order_acquire);
    }
    for (auto& ring : recycled) {
        while (Node* node = ring.tryTake()) std::unique_ptr<Node>{node};
    }
}

void MessageQueue::push(Message&& message) {
    // Threads' stacks lie a megabyte or more apart (8 MB by default with
    // glibc, 1 MB on Windows): the address of a local variable tells threads
    // apart without any per-thread state. Folding the megabyte and the
    // 8-megabyte counts gives neighbouring stacks of either spacing rings of
    // their own.
    const char onThisStack = 0;
    const auto address = reinterpret_cast<std::uintptr_t>(&onThisStack);
    const auto ring = static_cast<std::uint32_t>(((address >> 20) ^ (address >> 23)) % ringCount);
    std::unique_ptr<Node> node(recycled[ring].tryTake());  // its next is already null
    if (!node) node = std::make_unique<Node>();

    Node* const raw = node.release();  // owned by the queue from here on
    // seq_cst: the order of these exchanges is the delivery order, and the
    // exchange is the store half of the pair with the consumer's sleep
    // (see waitAndTake): store the tail, then load consumerSleeping.
    Node* const previous = tail.exchange(raw, std::memory_order_seq_cst);
    // The consumer reaches the node only through the link below, so it is
    // filled now: its cache line, last touched by the delivery thread, is
    // fetched after the exchange rather than stalling it.
    raw->ring = ring;
    raw->message = std::move(message);
    // Release: paired with the consumer's acquire load of `next`, which then
    // sees the filled node.
    previous->next.store(raw, std::memory_order_release);
    // seq_cst load: the load half of the pair above. The exchange makes
    // sure only one publisher wakes a consumer that announced its sleep.
    if (consumerSleeping.load(std::memory_order_seq_cst) != 0 &&
        consumerSleeping.exchange(0, std::memory_order_seq_cst) != 0) {
        wakeOneOnWord(consumerSleeping);
    }
}

void MessageQueue::recycle(std::unique_ptr<Node> node) noexcept {
    if (!node) return;
    // Nobody links to this node any more: its successor was linked before
    // the consumer could move past it.
    node->next.store(nullptr, std::memory_order_relaxed);
    node->message.clear();  // a large message's buffer goes now
    if (recycled[node->ring].tryPut(node.get())) static_cast<void>(node.release());
}

void MessageQueue::pushWakeUp() noexcept {
    try {
        push(Message());
        return;
    } catch (...) {
    }
    // No memory for the message: wake the consumer through the flag, which
    // it tests before it sleeps and after every wake-up.
    wakeUpPending.store(true, std::memory_order_seq_cst);
    consumerSleeping.store(0, std::memory_order_seq_cst);
    wakeOneOnWord(consumerSleeping);
}

MessageQueue::Node* MessageQueue::nextLinked() noexcept {
    Node* next = head->next.load(std::memory_order_acquire);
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
        Node* next = nextLinked();
        for (int spin = 0; next == nullptr && spin < spinsBeforeSleeping; ++spin) {
            cpuRelax();
            next = nextLinked();
        }
        if (next != nullptr) {
            // The taken node becomes the new head; the old one is kept
            // for a later publish, or freed.
            head = next;
            recycle(std::exchange(taken, std::unique_ptr<Node>(next)));
            return next->message;
        }
        if (wakeUpPending.exchange(false, std::memory_order_seq_cst)) return emptyMessage;
        // Announce the sleep, then look at the tail once more. seq_cst, the
        // other pair with push's exchange then load: either this load sees
        // the publisher's tail, or the publisher sees the announcement and
        // wakes the consumer.
        consumerSleeping.store(1, std::memory_order_seq_cst);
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
