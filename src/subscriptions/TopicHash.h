// Hashing of topics and of the prefixes of a published topic.
//
// The hash is a polynomial over the topic's bytes modulo the prime 2^61 - 1,
// with a base chosen at random per table. Computed front to back, the hash of
// every prefix falls out of one pass over the topic, so matching a topic with
// half a million levels costs time linear in its length, not quadratic; and
// with a random base over a prime field, no set of topics collides by design.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

namespace vrel::MessageBroker {

class TopicHash {
public:
    // A random base.
    TopicHash();
    // A chosen base, for tests: base 1 sums the bytes, so every reordering
    // of a topic collides with it.
    static TopicHash withBase(std::uint64_t base) noexcept { return TopicHash(Chosen{}, base); }

    std::uint64_t start() const noexcept { return 0; }
    std::uint64_t extend(std::uint64_t hash, char byte) const noexcept {
        return addMod(mulMod(hash, powers[0]), digit(byte));
    }
    // The same as extending by each byte in turn. Four bytes go in one step
    // of the dependency chain (h·b⁴ + x0·b³ + x1·b² + x2·b + x3, the inner
    // products independent of h), which is what bounds the speed of a walk
    // over a topic.
    std::uint64_t extend(std::uint64_t hash, std::string_view bytes) const noexcept {
        std::size_t i = 0;
#if defined(__SIZEOF_INT128__)
        __extension__ using Wide = unsigned __int128;
        for (; i + 4 <= bytes.size(); i += 4) {
            const Wide sum = static_cast<Wide>(hash) * powers[3] + static_cast<Wide>(digit(bytes[i])) * powers[2] +
                             static_cast<Wide>(digit(bytes[i + 1])) * powers[1] +
                             static_cast<Wide>(digit(bytes[i + 2])) * powers[0] + digit(bytes[i + 3]);
            hash = reduce(static_cast<std::uint64_t>(sum), static_cast<std::uint64_t>(sum >> 64));
        }
#endif
        for (; i < bytes.size(); ++i) hash = extend(hash, bytes[i]);
        return hash;
    }
    std::uint64_t of(std::string_view text) const noexcept { return extend(start(), text); }

private:
    struct Chosen {};
    TopicHash(Chosen, std::uint64_t base) noexcept
        : powers{base, mulMod(base, base), mulMod(mulMod(base, base), base),
                 mulMod(mulMod(base, base), mulMod(base, base))} {}

    // A byte's value in the polynomial: never 0, so that leading bytes count.
    static std::uint64_t digit(char byte) noexcept { return static_cast<unsigned char>(byte) + 1u; }
    // A value below 2^125, given as its low and high 64 bits, modulo 2^61 - 1.
    static std::uint64_t reduce(std::uint64_t low, std::uint64_t high) noexcept {
        const std::uint64_t folded = (low & modulus) + ((low >> 61) | (high << 3));  // below 2^63
        return addMod(folded & modulus, folded >> 61);
    }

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

    // The base b, b², b³ and b⁴.
    std::uint64_t powers[4];
};

}  // namespace vrel::MessageBroker
