// The subscribers a message is delivered to: ids in ascending signed order,
// each once. Kept in buffers that the delivery thread reuses from message
// to message, so building it allocates nothing once warm.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>

#include "subscriptions/SubscriberId.h"

namespace vrel::MessageBroker {

class MatchSet {
public:
    MatchSet() = default;
    MatchSet(std::initializer_list<SubscriberId> list) {
        ids.makeRoom(list.size());
        SubscriberId* const first = ids.data.get();
        std::copy(list.begin(), list.end(), first);
        std::sort(first, first + list.size());
        ids.size = static_cast<std::size_t>(std::unique(first, first + list.size()) - first);
    }

    const SubscriberId* begin() const noexcept { return ids.data.get(); }
    const SubscriberId* end() const noexcept { return ids.data.get() + ids.size; }
    std::size_t size() const noexcept { return ids.size; }
    bool empty() const noexcept { return ids.size == 0; }
    std::size_t count(SubscriberId id) const { return std::binary_search(begin(), end(), id) ? 1 : 0; }
    bool operator==(const MatchSet& other) const { return std::equal(begin(), end(), other.begin(), other.end()); }

    void clear() noexcept { ids.size = 0; }

    // Adds the ids of a sorted, duplicate-free list. When it throws (no
    // memory), the set is as before.
    void unite(std::span<const SubscriberId> joining);

private:
    // Ids and room for more, which is never filled in advance: a union
    // writes every id it keeps.
    struct Buffer {
        std::unique_ptr<SubscriberId[]> data;
        std::size_t size = 0;
        std::size_t capacity = 0;
        // Room for `count` ids; the ids held may be lost.
        void makeRoom(std::size_t count);
    };

    // How much room uniteInto needs beyond the union's size.
    static constexpr std::size_t room = 128;

    // Writes the union of two sorted, duplicate-free lists, the first no
    // longer than the second, from `out` on, which has room for
    // few.size() + many.size() + room ids; returns the end.
    static SubscriberId* uniteInto(SubscriberId* out, std::span<const SubscriberId> few,
                                   std::span<const SubscriberId> many) noexcept;

    Buffer ids;
    Buffer scratch;
};

}  // namespace vrel::MessageBroker
