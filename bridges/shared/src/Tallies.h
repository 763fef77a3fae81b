// A bridge's counters: tallies that order nothing. Each is one atomic
// written with a relaxed add by whichever thread sees the event (the local
// delivery thread, a network thread, a client library's) and read, relaxed
// too, by any thread as part of a snapshot. No partner: a reader sees each
// tally's own latest value, not one moment across all of them.
//
// A bridge names its tallies once, in an X-macro list (X(name) for each),
// and derives from that list the atomic members, the plain snapshot and
// the copy between them; where the list mirrors a public structure,
// `followsLayout` checks it against the structure's fields at compile time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace vrel::Bridges {

using Count = std::atomic<std::uint64_t>;

inline void add(Count& count, std::uint64_t by = 1) noexcept { count.fetch_add(by, std::memory_order_relaxed); }
inline std::uint64_t read(const Count& count) noexcept { return count.load(std::memory_order_relaxed); }

// Whether fields at `offsets` (offsetof each, in the list's order) follow
// one another `width` bytes apart from `first` on, and end at `end`.
constexpr bool followsLayout(std::initializer_list<std::size_t> offsets, std::size_t first, std::size_t end,
                             std::size_t width = sizeof(std::uint64_t)) noexcept {
    std::size_t next = first;
    for (const std::size_t offset : offsets) {
        if (offset != next) return false;
        next += width;
    }
    return next == end;
}

}  // namespace vrel::Bridges

// X-macro bodies for a list of tallies. TMB_TALLY_COPY reads `from`'s
// atomics into `to`'s fields of the same names, which the caller has in
// scope.
#define TMB_TALLY_ATOMIC(name) ::vrel::Bridges::Count name{0};
#define TMB_TALLY_FIELD(name) std::uint64_t name = 0;
#define TMB_TALLY_COPY(name) to.name = ::vrel::Bridges::read(from.name);
