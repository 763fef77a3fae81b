// Hashing of topics and of the prefixes of a published topic.
//
// The hash is a polynomial over the topic's bytes modulo the prime 2^61 - 1,
// with a base chosen at random per table. Computed front to back, the hash of
// every prefix falls out of one pass over the topic, so matching a topic with
// half a million levels costs time linear in its length, not quadratic; and
// with a random base over a prime field, no set of topics collides by design.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace vrel::MessageBroker {

class TopicHash {
public:
    // A prefix of a published topic with its hash already computed.
    struct Prefix {
        std::string_view text;
        std::uint64_t hash;
    };

    using is_transparent = void;

    // A random base.
    TopicHash();
    // A chosen base, for tests: base 1 sums the bytes, so every reordering
    // of a topic collides with it.
    static TopicHash withBase(std::uint64_t base) noexcept {
        TopicHash hash(Chosen{});
        hash.base = base;
        return hash;
    }

    std::uint64_t start() const noexcept { return 0; }
    std::uint64_t extend(std::uint64_t hash, char byte) const noexcept {
        return addMod(mulMod(hash, base), static_cast<unsigned char>(byte) + 1u);
    }
    std::uint64_t of(std::string_view text) const noexcept {
        std::uint64_t hash = start();
        for (const char byte : text) hash = extend(hash, byte);
        return hash;
    }

    std::size_t operator()(std::string_view text) const noexcept { return static_cast<std::size_t>(of(text)); }
    // Deliberately not noexcept: standard unordered containers then keep each
    // key's hash in its node, so rehashing and probing never rehash a topic.
    std::size_t operator()(const std::string& text) const { return static_cast<std::size_t>(of(text)); }
    std::size_t operator()(const Prefix& prefix) const noexcept { return static_cast<std::size_t>(prefix.hash); }

private:
    struct Chosen {};
    explicit TopicHash(Chosen) noexcept : base(0) {}

    static constexpr std::uint64_t modulus = (std::uint64_t{1} << 61) - 1;

    static std::uint64_t addMod(std::uint64_t a, std::uint64_t b) noexcept {
        const std::uint64_t sum = a + b;
        return sum >= modulus ? sum - modulus : sum;
    }
    static std::uint64_t mulMod(std::uint64_t a, std::uint64_t b) noexcept {
        // 2^61 = 1 modulo 2^61 - 1: the product's high part folds onto its low part.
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

    std::uint64_t base;
};

struct TopicEqual {
    using is_transparent = void;
    static std::string_view view(std::string_view text) noexcept { return text; }
    static std::string_view view(const std::string& text) noexcept { return text; }
    static std::string_view view(const TopicHash::Prefix& prefix) noexcept { return prefix.text; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
        return view(a) == view(b);
    }
};

}  // namespace vrel::MessageBroker
