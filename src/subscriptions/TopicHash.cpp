#include "subscriptions/TopicHash.h"

#include <chrono>
#include <random>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace vrel::MessageBroker {
namespace {

std::uint64_t randomSeed(const void* salt) noexcept {
    try {
        std::random_device device;
        return (std::uint64_t{device()} << 32) ^ device();
    } catch (...) {
        // Without a random device, the clock and an address still keep the
        // base from being known in advance.
        return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               reinterpret_cast<std::uintptr_t>(salt);
    }
}

}  // namespace

TopicHash::TopicHash() {
    // A base in [2^32, 2^61 - 2]: far from the small values where short
    // topics would hash close together.
    std::uint64_t x = randomSeed(this) + 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    base = (std::uint64_t{1} << 32) + x % (modulus - (std::uint64_t{1} << 32) - 1);
}

std::uint64_t TopicHash::mulMod(std::uint64_t a, std::uint64_t b) noexcept {
#if defined(__SIZEOF_INT128__)
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(a) * b;
    const std::uint64_t low = static_cast<std::uint64_t>(product) & modulus;
    const std::uint64_t high = static_cast<std::uint64_t>(product >> 61);
#else
    std::uint64_t upper = 0;
    const std::uint64_t lower = _umul128(a, b, &upper);
    const std::uint64_t low = lower & modulus;
    const std::uint64_t high = (lower >> 61) | (upper << 3);
#endif
    return addMod(low, high);
}

}  // namespace vrel::MessageBroker
