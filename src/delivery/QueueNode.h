// One queued message with its link to the next, in a NodeBlock. Two cache
// lines exactly, aligned to them: the delivery thread reading one node and a
// publisher filling the next never share a line.
#pragma once

#include <atomic>

#include "delivery/Message.h"

namespace vrel::MessageBroker {

class NodeBlock;

struct alignas(64) QueueNode {
    std::atomic<QueueNode*> next{nullptr};
    NodeBlock* block = nullptr;  // null for a queue's stub, which no block holds
    Message message;
};

static_assert(sizeof(QueueNode) == 128, "two cache lines");

}  // namespace vrel::MessageBroker
