// The subscribers a message is delivered to: ids in ascending signed order,
// each once. Kept as a sorted vector that the delivery thread reuses from
// message to message, so building it allocates nothing once warm.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "subscriptions/SubscriberId.h"

namespace vrel::MessageBroker {

class MatchSet {
public:
    MatchSet() = default;
    MatchSet(std::initializer_list<SubscriberId> ids) : ids(ids) {
        std::sort(this->ids.begin(), this->ids.end());
        this->ids.erase(std::unique(this->ids.begin(), this->ids.end()), this->ids.end());
    }

    auto begin() const noexcept { return ids.begin(); }
    auto end() const noexcept { return ids.end(); }
    std::size_t size() const noexcept { return ids.size(); }
    bool empty() const noexcept { return ids.empty(); }
    std::size_t count(SubscriberId id) const { return std::binary_search(ids.begin(), ids.end(), id) ? 1 : 0; }
    bool operator==(const MatchSet& other) const { return ids == other.ids; }

    void clear() noexcept { ids.clear(); }

    // Adds the ids of a sorted, duplicate-free range.
    template <typename Iterator>
    void unite(Iterator first, Iterator last) {
        if (ids.empty()) {
            ids.assign(first, last);
            return;
        }
        scratch.clear();
        std::set_union(ids.begin(), ids.end(), first, last, std::back_inserter(scratch));
        ids.swap(scratch);
    }

private:
    std::vector<SubscriberId> ids;
    std::vector<SubscriberId> scratch;
};

}  // namespace vrel::MessageBroker
