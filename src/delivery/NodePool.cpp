#include "delivery/NodePool.h"

#include <memory>

#include "support/platform/PerThread.h"
#include "support/platform/Prefetch.h"

namespace vrel::MessageBroker {
namespace {

// Guards every pool's list of threads and every thread's membership in one:
// taken when a thread starts publishing to a pool, when it ends, and when a
// pool goes. Never held while any other lock is taken.
SpinLock registryLock;

}  // namespace

struct NodePool::ThreadBlock {
    ThreadBlock() noexcept = default;
    ThreadBlock(const ThreadBlock&) = delete;
    ThreadBlock& operator=(const ThreadBlock&) = delete;
    ~ThreadBlock() {
        const SpinLockHolder lock(registryLock);  // a pool may be going at the same moment
        leave();
    }

    // Requires the registry lock (or that `pool` is null): gives back the
    // block's unused nodes and leaves the pool's list.
    void leave() noexcept {
        if (pool == nullptr) return;
        if (block != nullptr && used < NodeBlock::capacity) NodeBlock::giveBack(block, NodeBlock::capacity - used);
        block = nullptr;
        used = NodeBlock::capacity;
        (previous != nullptr ? previous->following : pool->threads) = following;
        if (following != nullptr) following->previous = previous;
        previous = following = nullptr;
        pool = nullptr;
    }

    // Requires the registry lock and that this thread is in no pool.
    void join(NodePool& to) noexcept {
        pool = &to;
        following = to.threads;
        if (following != nullptr) following->previous = this;
        to.threads = this;
    }

    // Read and written by the owning thread; under the registry lock also by
    // a pool that goes. The host's calls keep those apart: a pool goes only
    // when no thread publishes to it.
    NodePool* pool = nullptr;
    NodeBlock* block = nullptr;                // the nodes still to hand out, unless used up
    std::uint32_t used = NodeBlock::capacity;  // the block's nodes handed out so far
    // The pool's list; under the registry lock.
    ThreadBlock* previous = nullptr;
    ThreadBlock* following = nullptr;
};

namespace {
// Created at a thread's first publish, destroyed when the thread ends.
PerThread<NodePool::ThreadBlock> threadBlocks;
}  // namespace

NodePool::~NodePool() {
    const SpinLockHolder lock(registryLock);
    while (threads != nullptr) threads->leave();
}

QueueNode& NodePool::take() {
    ThreadBlock* found = threadBlocks.get();
    if (found == nullptr) {
        // A thread whose per-thread state has gone (it is ending the
        // process, say, and publishes from an exit handler) holds no block:
        // its message gets a block of its own.
        if (threadBlocks.ended()) return takeAlone();
        found = threadBlocks.set(std::make_unique<ThreadBlock>());  // throws before anything changes
    }
    ThreadBlock& mine = *found;
    if (mine.pool != this || mine.used == NodeBlock::capacity) refill(mine);
    QueueNode& node = mine.block->node(mine.used++);
    // The next node of this thread's next publish: ask for its lines now,
    // while this one is being filled.
    if (mine.used < NodeBlock::capacity) {
        QueueNode& following = mine.block->node(mine.used);
        prefetchForWrite(&following);
        prefetchForWrite(reinterpret_cast<const char*>(&following) + 64);
    }
    return node;
}

QueueNode& NodePool::takeAlone() {
    NodeBlock* const alone = NodeBlock::create();  // throws before anything changes
    // Every node but the first will never be handed out: given back at
    // once, so that the first one's give-back frees the block.
    NodeBlock::giveBack(alone, NodeBlock::capacity - 1);
    return alone->node(0);
}

void NodePool::refill(ThreadBlock& mine) {
    NodeBlock* const fresh = NodeBlock::create();  // throws before anything changes
    if (mine.pool != this) {
        const SpinLockHolder lock(registryLock);
        mine.leave();
        mine.join(*this);
    }
    // A used-up block is forgotten: all its nodes are out, and they free it
    // on their way back.
    mine.block = fresh;
    mine.used = 0;
}

}  // namespace vrel::MessageBroker
