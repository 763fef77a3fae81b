/*
 * Keeps the expected imports in one queue, in the order they were recorded, and charges each to
 * its owner's budget. expect() appends and charges; isEcho() compares a message with the front
 * entry alone and, on a match, removes it and refunds the owner. forgetLast() undoes the newest
 * entry, so nothing else may be recorded between an expect() and its forgetLast(). A single mutex
 * covers the queue and the budgets.
 */
#include "EchoFilter.h"

#include <algorithm>

namespace vrel::Bridges {

EchoFilter::EchoFilter(std::size_t maxPending, std::size_t maxBytes) { addOwner(0, maxPending, maxBytes); }

bool EchoFilter::Entry::equals(std::string_view topic, std::string_view data1, std::string_view data2) const noexcept {
    const std::string_view all = text;
    // The size check keeps the indexing below in range. For "a/b", "x" and "" the size is 3 + 1 +
    // 0 + 2 = 6, with the zero bytes at 3 and 5.
    if (all.size() != topic.size() + data1.size() + data2.size() + 2) return false;
    return all.substr(0, topic.size()) == topic && all[topic.size()] == '\0' &&
           all.substr(topic.size() + 1, data1.size()) == data1 && all[topic.size() + 1 + data1.size()] == '\0' &&
           all.substr(topic.size() + data1.size() + 2) == data2;
}

void EchoFilter::addOwner(Owner owner, std::size_t maxPending, std::size_t maxBytes) {
    const std::lock_guard lock(mutex);
    budgets.push_back({owner, maxPending, maxBytes});
}

void EchoFilter::removeOwner(Owner owner) noexcept {
    const std::lock_guard lock(mutex);
    std::erase_if(budgets, [owner](const Budget& budget) { return budget.owner == owner; });
}

// Call with the mutex held, and drop the pointer before unlocking: adding or removing an owner can
// move the budgets.
EchoFilter::Budget* EchoFilter::budgetOf(Owner owner) noexcept {
    const auto found =
        std::find_if(budgets.begin(), budgets.end(), [owner](const Budget& budget) { return budget.owner == owner; });
    return found == budgets.end() ? nullptr : &*found;
}

void EchoFilter::release(const Entry& entry) noexcept {
    // An entry can outlive its owner's budget, and then there is nothing to refund.
    if (Budget* budget = budgetOf(entry.owner)) {
        --budget->pending;
        budget->bytes -= entry.text.size();
    }
}

bool EchoFilter::expect(std::string_view topic, std::string_view data1, std::string_view data2, Owner owner) {
    const std::size_t size = topic.size() + data1.size() + data2.size() + 2;
    // The text is built before the lock is taken, so the copying does not hold up the delivery
    // thread.
    Entry entry{{}, owner};
    entry.text.reserve(size);
    entry.text.append(topic).append(1, '\0').append(data1).append(1, '\0').append(data2);
    const std::lock_guard lock(mutex);
    Budget* budget = budgetOf(owner);
    if (budget == nullptr || budget->pending >= budget->maxPending || budget->bytes + size > budget->maxBytes) {
        return false;
    }
    ++budget->pending;
    budget->bytes += size;
    entries.push_back(std::move(entry));
    return true;
}

void EchoFilter::forgetLast() noexcept {
    const std::lock_guard lock(mutex);
    if (entries.empty()) return;
    // Refund first: the reference dies with the pop.
    release(entries.back());
    entries.pop_back();
}

bool EchoFilter::isEcho(std::string_view topic, std::string_view data1, std::string_view data2) {
    const std::lock_guard lock(mutex);
    if (entries.empty() || !entries.front().equals(topic, data1, data2)) return false;
    release(entries.front());
    entries.pop_front();
    return true;
}

std::size_t EchoFilter::pending() const {
    const std::lock_guard lock(mutex);
    return entries.size();
}

}  // namespace vrel::Bridges
