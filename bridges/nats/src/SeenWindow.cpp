/*
 * Decides whether a message id was seen before, from a ring of bits per origin. record() finds or
 * creates the origin and moves it to the front of the age list, then recordIn() judges the
 * sequence. The map and the list must hold the same origins, and each entry's `age` iterator ties
 * the two together.
 */
#include "SeenWindow.h"

#include <algorithm>

namespace vrel::NatsBridge {

// A width of 100 becomes 128, and 0 becomes 64. At least one origin is kept, since evicting from
// an empty list would be undefined.
SeenWindow::SeenWindow(std::size_t width, std::size_t maxOrigins)
    : width((width + 63) / 64 * 64 == 0 ? 64 : (width + 63) / 64 * 64), maxOrigins(maxOrigins == 0 ? 1 : maxOrigins) {}

SeenWindow::Verdict SeenWindow::record(std::string_view originId, std::uint64_t sequence) {
    auto found = byOrigin.find(std::string(originId));
    if (found == byOrigin.end()) {
        if (byOrigin.size() >= maxOrigins) {
            // The map entry goes first, because its key is read from the list node that pop_back
            // destroys. An evicted origin that returns starts afresh, so its old sequences count
            // as new.
            byOrigin.erase(byAge.back());
            byAge.pop_back();
        }
        byAge.emplace_front(originId);
        Origin fresh;
        fresh.bits.assign(width / 64, 0);
        fresh.age = byAge.begin();
        found = byOrigin.emplace(byAge.front(), std::move(fresh)).first;
    } else {
        // splice relinks the node without copying it, so the stored iterator stays valid.
        byAge.splice(byAge.begin(), byAge, found->second.age);
    }
    return recordIn(found->second, sequence);
}

SeenWindow::Verdict SeenWindow::recordIn(Origin& origin, std::uint64_t sequence) {
    if (sequence > origin.highest) {
        // Slide: the sequences that enter the window are unseen.
        const std::uint64_t gap = sequence - origin.highest;
        // After a jump of `width` or more, nothing recorded earlier is still inside the window.
        if (gap >= width) {
            std::fill(origin.bits.begin(), origin.bits.end(), 0);
        } else {
            // These slots still hold bits of sequences one width older. With width 64, going from
            // 70 to 73 clears slots 7 and 8, left by 7 and 8, for 71 and 72.
            for (std::uint64_t s = origin.highest + 1; s < sequence; ++s) set(origin, s, false);
        }
        origin.highest = sequence;
        set(origin, sequence, true);
        return Verdict::fresh;
    }
    // Must precede test(): with width 64 and highest 100, sequence 36 shares slot 36 with 100 and
    // would pass for a duplicate, while 37 is still inside.
    if (origin.highest - sequence >= width) return Verdict::belowWindow;
    if (test(origin, sequence)) return Verdict::duplicate;
    set(origin, sequence, true);
    return Verdict::fresh;
}

bool SeenWindow::test(const Origin& origin, std::uint64_t sequence) const noexcept {
    const std::uint64_t bit = sequence % width;
    return (origin.bits[bit / 64] >> (bit % 64)) & 1u;
}

void SeenWindow::set(Origin& origin, std::uint64_t sequence, bool value) noexcept {
    const std::uint64_t bit = sequence % width;
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    if (value) {
        origin.bits[bit / 64] |= mask;
    } else {
        origin.bits[bit / 64] &= ~mask;
    }
}

}  // namespace vrel::NatsBridge
