// Reconnect delays: exponential backoff with full jitter. The n-th delay
// after a failure is drawn uniformly from [0, min(max, min * 2^n)], so that
// many clients that lost the same broker do not all come back at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace vrel::Bridges {

class Backoff {
public:
    Backoff(std::chrono::milliseconds minimum, std::chrono::milliseconds maximum, std::uint64_t seed);

    // The delay before the next attempt; each call doubles the ceiling.
    std::chrono::milliseconds next();
    // After a working session: the next delay starts from the minimum again.
    void reset() noexcept { attempts = 0; }

    std::chrono::milliseconds ceiling() const noexcept;

private:
    std::chrono::milliseconds minimum;
    std::chrono::milliseconds maximum;
    unsigned attempts = 0;
    std::mt19937_64 random;
};

}  // namespace vrel::Bridges
