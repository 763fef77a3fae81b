/*
 * Draws random reconnect delays from zero up to a ceiling that grows with each next() until the
 * maximum holds it.
 */
#include "Backoff.h"

#include <algorithm>

namespace vrel::Bridges {

Backoff::Backoff(std::chrono::milliseconds minimum, std::chrono::milliseconds maximum, std::uint64_t seed)
    : minimum(minimum), maximum(std::max(minimum, maximum)), random(seed) {}

std::chrono::milliseconds Backoff::ceiling() const noexcept {
    // Doubling stops once past the maximum, so it never overflows.
    std::chrono::milliseconds ceiling = minimum;
    for (unsigned i = 0; i < attempts && ceiling < maximum; ++i) ceiling *= 2;
    // The last doubling can overshoot: 300 ms with a maximum of 1000 goes 600, 1200, and is cut to
    // 1000.
    return std::min(ceiling, maximum);
}

std::chrono::milliseconds Backoff::next() {
    // Read before the count rises, so the first delay is bounded by the minimum.
    const std::chrono::milliseconds top = ceiling();
    ++attempts;
    std::uniform_int_distribution<std::int64_t> uniform(0, top.count());
    return std::chrono::milliseconds(uniform(random));
}

}  // namespace vrel::Bridges
