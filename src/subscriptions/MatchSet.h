// The subscribers a message is delivered to: ids in ascending signed order,
// each once. Kept as a sorted vector that the delivery thread reuses from
// message to message, so building it allocates nothing once warm.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <span>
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

    // Adds the ids of a sorted, duplicate-free list.
    void unite(std::span<const SubscriberId> joining) {
        if (joining.empty()) return;
        if (ids.empty()) {
            ids.assign(joining.begin(), joining.end());
            return;
        }
        scratch.resize(ids.size() + joining.size() + room);
        const std::span<const SubscriberId> held(ids);
        SubscriberId* const last = joining.size() <= held.size() ? uniteInto(scratch.data(), joining, held)
                                                                 : uniteInto(scratch.data(), held, joining);
        scratch.resize(static_cast<std::size_t>(last - scratch.data()));
        ids.swap(scratch);
    }

private:
    // How much room uniteInto needs beyond the union's size.
    static constexpr std::size_t room = 128;

    // Writes the union of two sorted, duplicate-free lists, the first no
    // longer than the second, from `out` on, which has room for
    // few.size() + many.size() + room ids; returns the end.
    static SubscriberId* uniteInto(SubscriberId* out, std::span<const SubscriberId> few,
                                   std::span<const SubscriberId> many) noexcept;

    std::vector<SubscriberId> ids;
    std::vector<SubscriberId> scratch;
};

}  // namespace vrel::MessageBroker
