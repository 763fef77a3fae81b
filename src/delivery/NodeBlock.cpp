#include "delivery/NodeBlock.h"

#include <memory>

namespace vrel::MessageBroker {

NodeBlock* NodeBlock::create() {
    // The count takes over from the unique_ptr: giveBack frees the block.
    return std::make_unique<NodeBlock>().release();
}

void NodeBlock::giveBack(NodeBlock* block, std::uint32_t count) noexcept {
    // acq_rel: each give-back releases what its thread did with the nodes,
    // and the last one acquires all of it before the block goes.
    if (block->remaining.fetch_sub(count, std::memory_order_acq_rel) == count) {
        const std::unique_ptr<NodeBlock> last(block);
    }
}

}  // namespace vrel::MessageBroker
