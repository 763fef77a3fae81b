#include "subscriptions/MatchSet.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace vrel::MessageBroker {
namespace {

// Ids of the long list looked at in one step: they are copied whole and
// counted with no branch per id (eight vector compares with SSE2).
constexpr std::size_t window = 32;
// Independent merges run side by side (see uniteInto).
constexpr std::size_t lanes = 4;
// Below this many ids per lane, one lane does the work.
constexpr std::size_t idsPerLane = 4;
// Fewer ids than one in this many of the long list find their places by
// binary search, with the runs between them copied whole.
constexpr std::size_t searchRatio = 64;

// The first of the ascending ids [first, end) not below `id`. With no
// branch on the comparisons, which a random id would get wrong half of
// the time: a few searches in a row then overlap.
inline const SubscriberId* lowerBound(const SubscriberId* first, const SubscriberId* end, SubscriberId id) noexcept {
    std::size_t length = static_cast<std::size_t>(end - first);
    if (length == 0) return first;
    while (length > 1) {
        const std::size_t half = length / 2;
        first = first[half] < id ? first + half : first;
        length -= half;
    }
    return *first < id ? first + 1 : first;
}

// Copies the window from `from` to `to` and returns how many of its ids are
// below `id`: its ids ascend, so those come first.
inline unsigned copyAndCount(const SubscriberId* from, SubscriberId* to, SubscriberId id) noexcept {
#if defined(__SSE2__) || defined(_M_X64)
    static_assert(window % 16 == 0 && window <= 32);
    const __m128i key = _mm_set1_epi32(id);
    std::uint32_t below = 0;  // bit i: id i of the window is below
    for (std::size_t i = 0; i < window; i += 16) {
        __m128i part[4];
        for (std::size_t j = 0; j < 4; ++j) {
            part[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 4 * j));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 4 * j), part[j]);
        }
        const __m128i low = _mm_packs_epi32(_mm_cmpgt_epi32(key, part[0]), _mm_cmpgt_epi32(key, part[1]));
        const __m128i high = _mm_packs_epi32(_mm_cmpgt_epi32(key, part[2]), _mm_cmpgt_epi32(key, part[3]));
        below |= static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high))) << i;
    }
    return static_cast<unsigned>(std::countr_one(below));
#else
    unsigned below = 0;
    for (std::size_t i = 0; i < window; ++i) below += from[i] < id ? 1u : 0u;
    std::memcpy(to, from, window * sizeof(SubscriberId));
    return below;
#endif
}

// Copies the ids in front of `id` from `next` on to `out`, then `id`,
// passing over an equal one. `end` is the end of the whole long list: a
// window never reads past it, and every id from the next lane's part on is
// larger than `id`, so it is never counted. Writes up to `window` ids past
// the new `out`.
inline void place(SubscriberId id, const SubscriberId*& next, const SubscriberId* end, SubscriberId*& out) noexcept {
    for (;;) {
        if (static_cast<std::size_t>(end - next) < window) {
            while (next != end && *next < id) *out++ = *next++;
            break;
        }
        const unsigned before = copyAndCount(next, out, id);
        out += before;
        next += before;
        if (before < window) break;
    }
    if (next != end && *next == id) ++next;
    *out++ = id;
}

// One lane: a stretch of the few ids, the part of the long list from
// which their runs come, and where its share of the union goes.
struct Lane {
    const SubscriberId* id;
    const SubscriberId* lastId;
    const SubscriberId* next;
    const SubscriberId* partEnd;
    SubscriberId* start;
    SubscriberId* out;
};

}  // namespace

void MatchSet::Buffer::makeRoom(std::size_t count) {
    if (count <= capacity) return;
    const std::size_t grown = std::max(count, 2 * capacity);
    data = std::make_unique_for_overwrite<SubscriberId[]>(grown);  // the only step that can throw
    capacity = grown;
    size = 0;
}

void MatchSet::unite(std::span<const SubscriberId> joining) {
    if (joining.empty()) return;
    if (ids.size == 0) {
        ids.makeRoom(joining.size());
        std::copy(joining.begin(), joining.end(), ids.data.get());
        ids.size = joining.size();
        return;
    }
    scratch.makeRoom(ids.size + joining.size() + room);
    const std::span<const SubscriberId> held(ids.data.get(), ids.size);
    SubscriberId* const out = scratch.data.get();
    SubscriberId* const last =
        joining.size() <= held.size() ? uniteInto(out, joining, held) : uniteInto(out, held, joining);
    scratch.size = static_cast<std::size_t>(last - out);
    std::swap(ids, scratch);
}

SubscriberId* MatchSet::uniteInto(SubscriberId* out, std::span<const SubscriberId> few,
                                  std::span<const SubscriberId> many) noexcept {
    static_assert(room >= lanes * window);
    const SubscriberId* next = many.data();
    const SubscriberId* const end = next + many.size();
    if (few.size() * searchRatio < many.size()) {
        for (const SubscriberId id : few) {
            const SubscriberId* const place = lowerBound(next, end, id);
            out = std::copy(next, place, out);
            next = place;
            if (next != end && *next == id) ++next;
            *out++ = id;
        }
        return std::copy(next, end, out);
    }
    if (few.size() < lanes * idsPerLane) {
        for (const SubscriberId id : few) place(id, next, end, out);
        return std::copy(next, end, out);
    }

    // Usually one topic level holds most subscribers and a few ids join
    // many. One merge is a chain: where the next window starts depends on
    // the count of the last one. So the few are cut into stretches, each
    // finds where its part of the long list starts by binary search, and
    // the stretches are merged side by side, each into its own stretch of
    // `out` (with room for the window copied past its end); the stretches
    // of the union are then moved together.
    std::array<Lane, lanes> lane;
    for (std::size_t i = 0; i < lanes; ++i) {
        lane[i].id = few.data() + few.size() * i / lanes;
        lane[i].lastId = few.data() + few.size() * (i + 1) / lanes;
        lane[i].next = i == 0 ? next : lowerBound(next, end, *lane[i].id);
    }
    for (std::size_t i = 0; i < lanes; ++i) {
        lane[i].partEnd = i + 1 < lanes ? lane[i + 1].next : end;
        lane[i].start = out + (lane[i].next - next) + (lane[i].id - few.data()) + i * window;
        lane[i].out = lane[i].start;
    }
    {
        // The lanes' cursors in locals, so that they stay in registers.
        static_assert(lanes == 4);
        const SubscriberId* n0 = lane[0].next;
        const SubscriberId* n1 = lane[1].next;
        const SubscriberId* n2 = lane[2].next;
        const SubscriberId* n3 = lane[3].next;
        SubscriberId* o0 = lane[0].out;
        SubscriberId* o1 = lane[1].out;
        SubscriberId* o2 = lane[2].out;
        SubscriberId* o3 = lane[3].out;
        const std::size_t steps = few.size() / lanes;
        for (std::size_t step = 0; step < steps; ++step) {
            place(lane[0].id[step], n0, end, o0);
            place(lane[1].id[step], n1, end, o1);
            place(lane[2].id[step], n2, end, o2);
            place(lane[3].id[step], n3, end, o3);
        }
        lane[0].next = n0;
        lane[1].next = n1;
        lane[2].next = n2;
        lane[3].next = n3;
        lane[0].out = o0;
        lane[1].out = o1;
        lane[2].out = o2;
        lane[3].out = o3;
        for (Lane& l : lane) l.id += steps;
    }
    for (Lane& l : lane) {
        while (l.id != l.lastId) place(*l.id++, l.next, end, l.out);
        l.out = std::copy(l.next, l.partEnd, l.out);
    }
    SubscriberId* joined = lane[0].out;
    for (std::size_t i = 1; i < lanes; ++i) {
        const std::size_t length = static_cast<std::size_t>(lane[i].out - lane[i].start);
        std::memmove(joined, lane[i].start, length * sizeof(SubscriberId));
        joined += length;
    }
    return joined;
}

}  // namespace vrel::MessageBroker
