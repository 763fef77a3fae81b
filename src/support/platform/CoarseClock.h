// A monotonic clock that is cheap to read, for timing that needs
// milliseconds, not nanoseconds: the watchdog stamps every delivery with it.
// On Linux the kernel's coarse clock (a few nanoseconds a read, one tick of
// resolution); elsewhere std::chrono::steady_clock.
//
// A reading lags the true time by less than resolutionNanoseconds(), so the
// difference of two readings is off by less than that in either direction:
// a span that must not be overstated subtracts it.
#pragma once

#include <chrono>
#include <cstdint>

#if defined(__linux__)
#include <time.h>
#endif

namespace vrel::MessageBroker {

struct CoarseClock {
    using duration = std::chrono::nanoseconds;
    static std::int64_t nowNanoseconds() noexcept {
#if defined(__linux__)
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
#else
        return std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch()).count();
#endif
    }
    static std::int64_t resolutionNanoseconds() noexcept {
#if defined(__linux__)
        timespec t{};
        if (clock_getres(CLOCK_MONOTONIC_COARSE, &t) != 0) return 10'000'000;  // a generous tick
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
#else
        return 0;
#endif
    }
};

}  // namespace vrel::MessageBroker
