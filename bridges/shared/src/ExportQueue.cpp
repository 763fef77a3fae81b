/*
 * A queue under one mutex, with a running byte total that push() raises and take() and discard()
 * lower. A consumer that finds nothing to take calls requestWakeUp() and sleeps only if it returns
 * true; the next push() that queues an item reports the request through `wake`.
 */
#include "ExportQueue.h"

#include <utility>

namespace vrel::Bridges {

ExportQueue::ExportQueue(std::size_t maxMessages, std::size_t maxBytes, Policy policy)
    : maxMessages(maxMessages), maxBytes(maxBytes), policy(policy) {}

std::size_t ExportQueue::push(Item&& item, bool& wake) {
    const std::size_t size = item.bytes.size();
    const std::lock_guard lock(mutex);
    wake = false;
    std::size_t dropped = 0;
    if (items.size() >= maxMessages || bytes + size > maxBytes) {
        // An item larger than the whole byte limit is refused under either policy, since emptying
        // the queue would not make room for it.
        if (policy == Policy::dropNewest || size > maxBytes) return 1;
        // Oldest first, until the new one fits.
        while (!items.empty() && (items.size() >= maxMessages || bytes + size > maxBytes)) {
            bytes -= items.front().bytes.size();
            items.pop_front();
            ++dropped;
        }
    }
    bytes += size;
    items.push_back(std::move(item));
    // Clears the request as it reports it, so one request leads to one wake-up however many pushes
    // follow.
    wake = std::exchange(wakeRequested, false);
    return dropped;
}

std::size_t ExportQueue::take(std::deque<Item>& out, std::size_t most) {
    const std::lock_guard lock(mutex);
    std::size_t taken = 0;
    while (taken < most && !items.empty()) {
        bytes -= items.front().bytes.size();
        out.push_back(std::move(items.front()));
        items.pop_front();
        ++taken;
    }
    return taken;
}

bool ExportQueue::requestWakeUp() {
    const std::lock_guard lock(mutex);
    // Checked under the same lock as push(), so no item can slip in between this test and the
    // request.
    if (!items.empty()) return false;
    wakeRequested = true;
    return true;
}

void ExportQueue::cancelWakeUp() {
    const std::lock_guard lock(mutex);
    wakeRequested = false;
}

std::size_t ExportQueue::discard() {
    const std::lock_guard lock(mutex);
    const std::size_t count = items.size();
    items.clear();
    bytes = 0;
    return count;
}

std::size_t ExportQueue::size() const {
    const std::lock_guard lock(mutex);
    return items.size();
}

}  // namespace vrel::Bridges
