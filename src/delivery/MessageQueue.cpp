#include "delivery/MessageQueue.h"

#include <thread>
#include <utility>

#include "support/platform/CpuRelax.h"

namespace vrel::MessageBroker {
namespace {
// About ten microseconds on current processors.
constexpr int spinsBeforeSleeping = 256;
}  // namespace

MessageQueue::MessageQueue() noexcept : tail(&stub), head(&stub) {}

MessageQueue::~MessageQueue() {
    { const std::lock_guard lock(sleepMutex); }
    // Every publisher has returned; free what was never taken.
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
    Node* const previous = tail.exchange(raw);
    // The consumer reaches the node only through the link below, so it is
    // filled now: its cache line, last touched by the delivery thread, is
    // fetched after the exchange rather than stalling it.
    raw->ring = ring;
    raw->message = std::move(message);
    previous->next.store(raw, std::memory_order_release);
    // Paired with the consumer announcing its sleep before it looks at the
    // tail once more: one of the two sees the other's store.
    if (consumerSleeping.load() && consumerSleeping.exchange(false)) wakeConsumer();
}

void MessageQueue::recycle(std::unique_ptr<Node> node) noexcept {
    if (!node) return;
    // Nobody links to this node any more: its successor was linked before
    // the consumer could move past it.
    node->next.store(nullptr, std::memory_order_relaxed);
    node->message.clear();  // a large message's buffer goes now
    if (recycled[node->ring].tryPut(node.get())) static_cast<void>(node.release());
}

void MessageQueue::wakeConsumer() noexcept {
    {
        const std::lock_guard lock(sleepMutex);
        signalled = true;
    }
    wakeUp.notify_one();
}

void MessageQueue::pushWakeUp() noexcept {
    try {
        push(Message());
    } catch (...) {
        wakeUpPending.store(true);
        consumerSleeping.store(false);
        wakeConsumer();
    }
}

MessageQueue::Node* MessageQueue::nextLinked() noexcept {
    Node* next = head->next.load(std::memory_order_acquire);
    // A publisher that has swapped the tail but not yet linked its node is
    // a few instructions away from doing so.
    for (int spin = 0; next == nullptr && tail.load() != head; ++spin) {
        if (spin < 64) {
            cpuRelax();
        } else {
            std::this_thread::yield();  // that publisher may have been preempted
        }
        next = head->next.load(std::memory_order_acquire);
    }
    return next;
}

const Message& MessageQueue::waitAndTake() {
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
        if (wakeUpPending.exchange(false)) return emptyMessage;
        consumerSleeping.store(true);
        if (tail.load() != head || wakeUpPending.load()) {
            consumerSleeping.store(false);
            continue;
        }
        std::unique_lock sleeping(sleepMutex);
        wakeUp.wait(sleeping, [this] { return signalled; });
        signalled = false;
    }
}

}  // namespace vrel::MessageBroker
