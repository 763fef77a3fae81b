// Public C structures that grow: each begins with `uint32_t size`, which
// the caller sets to the size of the layout it was compiled with. The
// library knows its layouts' sizes (each a prefix of the next, the last
// the current one); it refuses any other size, reads a caller's structure
// only as far as its size, and keeps the defaults for the fields beyond.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>

namespace vrel::Bridges {

inline bool isKnownSize(std::uint32_t size, std::initializer_list<std::size_t> known) noexcept {
    return std::find(known.begin(), known.end(), size) != known.end();
}

// Copies the caller's `size` bytes over `inOut`, which holds the defaults
// of the current layout. The reason it is refused, or nothing. `what` names
// the structure in the text.
template <typename Struct>
std::optional<std::string> readLayout(const Struct& caller, std::initializer_list<std::size_t> known, Struct& inOut,
                                      const char* what) {
    if (!isKnownSize(caller.size, known)) {
        std::string sizes;
        for (const std::size_t size : known) sizes += (sizes.empty() ? "" : ", ") + std::to_string(size);
        return std::string(what) + "'s size (" + std::to_string(caller.size) + ") is not a known layout's (" + sizes +
               "): fill it with the library's defaults first";
    }
    std::memcpy(static_cast<void*>(&inOut), &caller, caller.size);
    inOut.size = sizeof(Struct);
    return std::nullopt;
}

// Copies as much of `all` as the caller's `out` holds; `out.size` (a known
// layout's) stays.
template <typename Struct>
void writeLayout(const Struct& all, Struct& out) noexcept {
    const std::uint32_t size = std::min<std::uint32_t>(out.size, sizeof(Struct));
    std::memcpy(static_cast<void*>(&out), &all, size);
    out.size = size;
}

}  // namespace vrel::Bridges
