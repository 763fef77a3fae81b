// Where one queue's nodes come from. Each publishing thread takes them from
// a block of its own (see NodeBlock): taking a node is a few plain
// instructions on memory no other thread writes, with no atomic operation
// and no lock. A thread needs a new block every 64 messages, and takes a
// lock only at its first publish to a queue.
//
// Lifetimes: a thread's partly used block goes (its unused nodes given
// back) when the thread ends, when it first publishes to another queue, or
// when this pool goes, whichever comes first. So a thread that has stopped
// publishing keeps at most one block, and no block outlives its queue. A
// thread whose per-thread state has already gone (one that ends the
// process and publishes from an exit handler) takes a block of its own for
// each node, holding none afterwards.
//
// Threads: take() runs on the publishing thread, on that thread's own
// ThreadBlock. A thread's block goes on that thread as it ends, or on the
// thread that destroys the pool. The registry (every pool's list of
// threads, and each ThreadBlock's links and membership) is guarded by one
// library-wide SpinLock, which cannot fail, as the thread-exit path and the
// pool's destructor require. A ThreadBlock's pool, block and count are its
// thread's; a pool that goes writes them under the lock, and the host's
// rules order that with the thread's next take(): the pool goes only with
// its broker, which no thread publishes to then.
//
// Memory ordering: the SpinLock's acquire/release hands the registry from
// holder to holder. Nodes reach the delivery thread through the queue (a
// release/acquire publication of each link, see MessageQueue) and come
// back through the blocks' counts (see NodeBlock).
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
