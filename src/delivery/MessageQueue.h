// First-in first-out hand-over from publishers to the one delivery thread.
//
// A linked queue in the manner of Vyukov's intrusive multi-producer queue:
// a publish is one exchange on the tail, so publishers never wait for each
// other or for the consumer, and the order of those exchanges is the one
// order in which messages are delivered. Each node holds its message; the
// delivery thread delivers from the node in place.
//
// Nodes come from blocks each publishing thread holds for itself (see
// NodePool), and go back to their blocks once delivered, a run at a time:
// a publish touches no memory the delivery thread has written, and the
// allocator sees one allocation and one free per 64 messages.
//
// The consumer spins briefly before it sleeps, since in a stream the next
// message is usually a fraction of a microsecond away. When messages came
// lately at intervals under 200 µs it then watches for the next one, awake,
// for twice the last interval, yielding its processor between reads of the
// clock: a wake-up costs tens of microseconds once the processor has gone
// idle. Longer intervals, and an idle queue, cost no watching. It sleeps
// on a word of its own (a futex on Linux), which a publisher changes and
// wakes only when the consumer has announced that it sleeps: no lock on
// either side.
//
// Threads: push on any thread (publishers), wakeForStop on the thread that
// takes the broker apart; waitAndTake on the delivery thread only, the one
// consumer.
//
// Memory ordering:
//   - A node is published by release/acquire: the publisher fills it, then
//     stores the link to it in the previous node with release; the
//     consumer loads the link with acquire and so sees the filled message.
//   - The tail exchange is seq_cst; the order of those exchanges is the
//     delivery order.
//   - The tail and the sleep word are a store-load pair (Dekker): a
//     publisher exchanges the tail, then loads consumerSleeping; the
//     consumer stores consumerSleeping = 1, then loads the tail; all
//     seq_cst. Either the consumer sees the new tail and does not sleep, or
//     the publisher sees the announcement and wakes it. wakeForStop's
//     store of wakeUpPending, then of the sleep word, makes the same pair
//     with the consumer's announcement, then load of wakeUpPending.
//   - The consumer's relaxed load of the tail while it spins for a link is
//     only a hint; the link itself is read with acquire. So is the watch's
//     relaxed load of wakeUpPending: it only ends the watch early, and the
//     sleep path reads the flag again with seq_cst.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "delivery/Message.h"
#include "delivery/NodeBlock.h"
#include "delivery/NodePool.h"
#include "delivery/QueueNode.h"

namespace vrel::MessageBroker {

class MessageQueue {
public:
    MessageQueue() noexcept;
    // Queued messages go undelivered.
    ~MessageQueue();
    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Appends a message of copies of the three strings, built in its
    // queue node, and wakes the consumer if it sleeps. Throws as Message's
    // constructor does, or std::bad_alloc for the node; nothing is queued
    // then.
    void push(std::string_view topic, std::string_view data1, std::string_view data2);

    // Wakes the consumer for a stop: a waitAndTake that finds nothing
    // queued returns an empty message. Queues nothing, allocates nothing,
    // uses no per-thread state, cannot fail: any thread may stop a broker,
    // also one whose own state has already gone at the end of the process.
    void wakeForStop() noexcept;

    // The one consumer: waits until a message is queued and returns it. The
    // message stays valid until the next call.
    const Message& waitAndTake() noexcept;

private:
    QueueNode* nextLinked() noexcept;  // the node after head, or null if none is complete
    // Waits awake, for at most watchBudget since `emptySince`, for the node
    // after head; null if none came or a stop was asked for.
    QueueNode* watch(std::int64_t emptySince) noexcept;
    // Sets watchBudget from the time the queue stayed empty.
    void learnGap(std::int64_t gap) noexcept;
    // The consumer's give-backs, gathered into runs of one block.
    void giveBack(QueueNode& node) noexcept;
    void flushGiveBacks() noexcept;

    NodePool pool;                 // first in, last out: the blocks outlive every node
    std::atomic<QueueNode*> tail;  // publishers
    // The consumer's: the node last taken, and the run of delivered nodes
    // of one block not yet given back.
    alignas(64) QueueNode* head;
    NodeBlock* givingBack = nullptr;
    std::uint32_t givingBackCount = 0;
    // The consumer's adaptive watch: when the queue last ran dry (steady
    // clock nanoseconds, 0 while it is not empty), and how long to wait
    // awake for the next message before sleeping.
    std::int64_t emptySince = 0;
    std::int64_t watchBudget = 0;
    QueueNode stub;
    // 1 while the consumer has announced its sleep; a publisher that swaps
    // it to 0 wakes the consumer. The word the consumer sleeps on.
    std::atomic<std::uint32_t> consumerSleeping{0};
    std::atomic<bool> wakeUpPending{false};  // set once, by wakeForStop
    const Message emptyMessage;
};

}  // namespace vrel::MessageBroker
