// Where one queue's nodes come from. Each publishing thread takes them from
// a block of its own (see NodeBlock): taking a node is a few plain
// instructions on memory no other thread writes, with no atomic operation
// and no lock. A thread needs a new block every 64 messages, and takes a
// lock only at its first publish to a queue.
//
// Lifetimes: a thread's partly used block goes (its unused nodes given
// back) when the thread ends, when it first publishes to another queue, or
// when this pool goes, whichever comes first. So a thread that has stopped
// publishing keeps at most one block, and no block outlives its queue.
#pragma once

#include "delivery/NodeBlock.h"
#include "delivery/QueueNode.h"
#include "support/Mutex.h"

namespace vrel::MessageBroker {

class NodePool {
public:
    NodePool() noexcept = default;
    // Requires that no thread is inside take() and that every node taken
    // has been given back but those never queued. Gives back the unused
    // nodes of every thread's block, which frees the blocks.
    ~NodePool();
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    // A node for the calling thread's next message, its `next` null and its
    // message empty. Throws std::bad_alloc (or std::runtime_error when the
    // system has no per-thread storage left).
    QueueNode& take();

    // One thread's block, kept in per-thread storage (made at the thread's
    // first publish, one allocation for the thread's life). Defined with the
    // pool; the pool's registry links those of the threads that take from
    // it, so the last of a thread and its pool to go gives the block back.
    struct ThreadBlock;

private:
    void refill(ThreadBlock& mine);
    static QueueNode& takeAlone();

    ThreadBlock* threads = nullptr;  // guarded by the registry lock (NodePool.cpp)
};

}  // namespace vrel::MessageBroker
