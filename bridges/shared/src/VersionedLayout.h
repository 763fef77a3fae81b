// Public C structures that grow: each begins with `uint32_t size`, which
// the caller sets to the size of the layout it was compiled with. The
// library knows its layouts' sizes (each a prefix of the next, the last
// the current one); it refuses any other size, reads a caller's structure
// only as far as its size, and keeps the defaults for the fields beyond.
// On the way out it writes only as far as the caller's size, which stays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

namespace vrel::Bridges {

inline bool isKnownSize(std::uint32_t size, std::initializer_list<std::size_t> known) noexcept {
    return std::find(known.begin(), known.end(), size) != known.end();
}

// How a caller's size fits the layouts `known` (the first one first).
enum class LayoutFit {
    known,
    tooSmall,  // below the first layout
    unknown,   // no known layout's, nor below the first
};

inline LayoutFit fitOf(std::uint32_t size, std::initializer_list<std::size_t> known) noexcept {
    if (isKnownSize(size, known)) return LayoutFit::known;
    return size < *known.begin() ? LayoutFit::tooSmall : LayoutFit::unknown;
}

// The known sizes for a refusal's text, `separator` between them.
inline std::string sizesText(std::initializer_list<std::size_t> known, const char* separator) {
    std::string sizes;
    for (const std::size_t size : known) sizes += (sizes.empty() ? "" : separator) + std::to_string(size);
    return sizes;
}

// Copies the caller's `size` bytes over `inOut`, which holds the defaults
// of the current layout, when that size is a known layout's; `inOut.size`
// is then the current one. Otherwise nothing is copied; the caller words
// the refusal.
template <typename Struct>
LayoutFit readLayout(const Struct& caller, std::initializer_list<std::size_t> known, Struct& inOut) noexcept {
    const LayoutFit fit = fitOf(caller.size, known);
    if (fit != LayoutFit::known) return fit;
    std::memcpy(static_cast<void*>(&inOut), &caller, caller.size);
    inOut.size = sizeof(Struct);
    return fit;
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
