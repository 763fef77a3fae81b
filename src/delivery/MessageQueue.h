// First-in first-out hand-over from publishers to the one delivery thread.
//
// A linked queue in the manner of Vyukov's intrusive multi-producer queue:
// a publish is one exchange on the tail, so publishers never wait for each
// other or for the consumer, and the order of those exchanges is the one
// order in which messages are delivered. Each node holds its message; the
// delivery thread delivers from the node in place.
//
// Delivered nodes go back to publishers for later messages, up to a few
// hundred, through rings chosen by the publishing thread: the allocator then
// does not see one thread free everything other threads allocate, and
// publishers on different threads seldom touch the same ring.
//
// The consumer spins briefly before it sleeps, since in a stream the next
// message is usually a fraction of a microsecond away; a longer spin only
// delays the wake-up of a message that comes later. It sleeps on a word of
// its own (a futex on Linux), which a publisher changes and wakes only when
// the consumer has announced that it sleeps: no lock on either side.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "delivery/Message.h"
#include "delivery/RecycleRing.h"

namespace vrel::MessageBroker {

class MessageQueue {
public:
    MessageQueue() noexcept;
    // Queued messages go undelivered.
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Appends the message and wakes the consumer if it sleeps.
    void push(Message&& message);

    // Wakes the consumer with an empty message. Cannot fail: if there is no
    // memory for the message, the consumer is woken with nothing queued and
    // hands back an empty message all the same.
    void pushWakeUp() noexcept;

    // The one consumer: waits until a message is queued and returns it. The
    // message stays valid until the next call.
    const Message& waitAndTake() noexcept;

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        std::uint32_t ring = 0;  // the ring the node goes back to once delivered
        Message message;
    };

    void recycle(std::unique_ptr<Node> node) noexcept;
    Node* nextLinked() noexcept;  // the node after head, or null if none is complete

    std::atomic<Node*> tail;      // publishers
    alignas(64) Node* head;       // consumer: the node last taken
    std::unique_ptr<Node> taken;  // consumer: owns head once it is not the stub
    Node stub;
    // Put by the consumer, taken by publishers. A publisher takes from the
    // ring its thread falls on and marks the node to come back there. At
    // most 256 nodes (about 28 KB) are kept back after a burst.
    static constexpr std::size_t ringCount = 8;
    std::array<RecycleRing<Node, 32>, ringCount> recycled;
    // 1 while the consumer has announced its sleep; a publisher that swaps
    // it to 0 wakes the consumer. The word the consumer sleeps on.
    std::atomic<std::uint32_t> consumerSleeping{0};
    std::atomic<bool> wakeUpPending{false};  // a wake-up that found no memory
    const Message emptyMessage;
};

}  // namespace vrel::MessageBroker
