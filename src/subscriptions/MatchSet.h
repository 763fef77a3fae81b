// The subscribers a message is delivered to: ids in ascending signed order,
// each once. Kept as a sorted vector that the delivery thread reuses from
// message to message, so building it allocates nothing once warm.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <iterator>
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
        if (first == last) return;
        if (ids.empty()) {
            ids.assign(first, last);
            return;
        }
        const auto incoming = static_cast<std::size_t>(std::distance(first, last));
        scratch.clear();
        scratch.reserve(ids.size() + incoming);
        // A few ids joining many (or many joining a few) is the common case:
        // one topic level holds most subscribers. Then each of the few finds
        // its place by binary search and the runs between are copied whole.
        if (incoming * sparseRatio < ids.size()) {
            uniteSparse(first, last, ids.cbegin(), ids.cend());
        } else if (ids.size() * sparseRatio < incoming) {
            uniteSparse(ids.cbegin(), ids.cend(), first, last);
        } else {
            std::set_union(ids.begin(), ids.end(), first, last, std::back_inserter(scratch));
        }
        ids.swap(scratch);
    }

private:
    static constexpr std::size_t sparseRatio = 8;

    // Appends to `scratch` the union of a short and a long sorted range.
    template <typename Few, typename Many>
    void uniteSparse(Few few, Few fewEnd, Many many, Many manyEnd) {
        for (; few != fewEnd; ++few) {
            const SubscriberId id = *few;
            const Many place = std::lower_bound(many, manyEnd, id);
            scratch.insert(scratch.end(), many, place);
            scratch.push_back(id);
            many = (place != manyEnd && *place == id) ? std::next(place) : place;
        }
        scratch.insert(scratch.end(), many, manyEnd);
    }

    std::vector<SubscriberId> ids;
    std::vector<SubscriberId> scratch;
};

}  // namespace vrel::MessageBroker
