#include "subscriptions/TopicHash.h"

#include <chrono>
#include <random>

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

std::uint64_t randomBase(const void* salt) noexcept {
    // A base in [2^32, 2^61 - 2]: far from the small values where short
    // topics would hash close together.
    std::uint64_t x = randomSeed(salt) + 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    constexpr std::uint64_t modulus = (std::uint64_t{1} << 61) - 1;
    return (std::uint64_t{1} << 32) + x % (modulus - (std::uint64_t{1} << 32) - 1);
}

}  // namespace

TopicHash::TopicHash() : TopicHash(Chosen{}, randomBase(this)) {}

}  // namespace vrel::MessageBroker
