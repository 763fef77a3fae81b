// The receiver's memory of message ids (origin, sequence) for at-least-once
// delivery: JetStream redelivers what was not acknowledged in time, and
// redeliveries fill gaps below the highest sequence seen, so "drop what is
// at or below the highest" would lose messages. Each origin keeps the
// highest sequence and a bitmap of the `width` sequences below it.
//
// A sequence below the window cannot be told apart: it is reported as such
// and delivered (a possible duplicate, never a loss). Origins beyond
// `maxOrigins` push out the one heard from least recently.
//
// Not thread-safe: one per receiving thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vrel::NatsBridge {

class SeenWindow {
public:
    enum class Verdict { fresh, duplicate, belowWindow };

    // `width` is rounded up to a multiple of 64.
    explicit SeenWindow(std::size_t width = 1 << 16, std::size_t maxOrigins = 256);

    // Records (origin, sequence) and says whether it was new. Sequences start at 1.
    Verdict record(std::string_view origin, std::uint64_t sequence);

    std::size_t origins() const noexcept { return byOrigin.size(); }

private:
    struct Origin {
        std::uint64_t highest = 0;
        std::vector<std::uint64_t> bits;  // bit (s % width) set: s seen, for highest - width < s <= highest
        std::list<std::string>::iterator age;
    };

    Verdict recordIn(Origin& origin, std::uint64_t sequence);
    bool test(const Origin& origin, std::uint64_t sequence) const noexcept;
    void set(Origin& origin, std::uint64_t sequence, bool value) noexcept;

    std::size_t width;
    std::size_t maxOrigins;
    std::list<std::string> byAge;  // most recently heard first
    std::unordered_map<std::string, Origin> byOrigin;
};

}  // namespace vrel::NatsBridge
