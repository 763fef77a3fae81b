// Sixty-four queue nodes in one allocation. The thread that holds a block
// hands its nodes out in order, each for one message; whoever is done with
// nodes gives them back, one or many at a time, and the give-back of the
// last frees the block. A block is never reused: its memory goes back to the
// allocator whole, so publishing costs one allocation and one free per 64
// messages, and no node ever travels back from the delivery thread to a
// publisher.
//
// Threads: the thread that holds a block (see NodePool) hands its nodes out;
// any thread gives nodes back: the delivery thread the ones it delivered, a
// publisher one it never queued, the holder the ones it will never hand out
// (when it ends or moves to another pool), and the thread that takes a
// broker apart the ones still queued.
//
// Memory ordering: `remaining` is a reference count. Each give-back is an
// acq_rel subtraction: its release half publishes what the giving thread
// did with the nodes (a publisher's fill, the delivery thread's reads and
// its clearing of a large message's buffer), and the subtraction that
// reaches zero acquires every earlier one before the block is freed, the
// pattern of shared_ptr's count.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "delivery/QueueNode.h"

namespace vrel::MessageBroker {

class NodeBlock {
public:
    static constexpr std::uint32_t capacity = 64;

    NodeBlock() noexcept {
        for (QueueNode& node : nodes) node.block = this;
    }
    NodeBlock(const NodeBlock&) = delete;
    NodeBlock& operator=(const NodeBlock&) = delete;

    // A new block, owned from then on by its count of nodes not yet given
    // back. Throws std::bad_alloc.
    static NodeBlock* create();

    QueueNode& node(std::uint32_t index) noexcept { return nodes[index]; }

    // Gives back `count` nodes of `block`: nodes done with, or nodes that
    // will never be handed out. The call that gives back the last frees
    // the block, which nobody may touch afterwards.
    static void giveBack(NodeBlock* block, std::uint32_t count) noexcept;

private:
    std::array<QueueNode, capacity> nodes;
    // Written by every thread that gives back; on a line of its own.
    alignas(64) std::atomic<std::uint32_t> remaining{capacity};
};

}  // namespace vrel::MessageBroker
