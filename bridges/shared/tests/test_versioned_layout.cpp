// Public structures that grow by `size`: which sizes are taken, how far a
// caller's structure is read and written, and what a later field gets.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "VersionedLayout.h"

namespace {

using vrel::Bridges::LayoutFit;

// Two layouts: the first up to `second`, the current one with it.
struct Grown {
    std::uint32_t size;
    std::uint32_t first;
    std::uint64_t second;
};
constexpr std::size_t firstLayout = offsetof(Grown, second);

TEST(VersionedLayout, KnownSizesAreReadAsFarAsTheyGoAndTheRestKeepsItsDefaults) {
    const struct {
        std::uint32_t size;
        LayoutFit fit;
        std::uint64_t second;  // what the reader ends with: the caller's 2, or the default 9
    } cases[] = {
        {0, LayoutFit::tooSmall, 9},          {firstLayout - 1, LayoutFit::tooSmall, 9},
        {firstLayout, LayoutFit::known, 9},   {firstLayout + 4, LayoutFit::unknown, 9},
        {sizeof(Grown), LayoutFit::known, 2}, {sizeof(Grown) + 8, LayoutFit::unknown, 9},
    };
    for (const auto& c : cases) {
        const Grown caller{c.size, 1, 2};
        Grown read{sizeof(Grown), 7, 9};
        EXPECT_EQ(vrel::Bridges::readLayout(caller, {firstLayout, sizeof(Grown)}, read), c.fit) << c.size;
        EXPECT_EQ(read.first, c.fit == LayoutFit::known ? 1u : 7u) << c.size;
        EXPECT_EQ(read.second, c.second) << c.size;
        EXPECT_EQ(read.size, sizeof(Grown)) << c.size;
    }
    EXPECT_EQ(vrel::Bridges::sizesText({firstLayout, sizeof(Grown)}, " or "), "8 or 16");
}

TEST(VersionedLayout, AnOlderCallerGetsOnlyWhatItsLayoutHoldsAndKeepsItsSize) {
    const Grown all{sizeof(Grown), 1, 2};
    struct {
        Grown grown;
        std::uint64_t beyond;
    } older{{firstLayout, 0, 5}, 6};
    vrel::Bridges::writeLayout(all, older.grown);
    EXPECT_EQ(older.grown.size, firstLayout);
    EXPECT_EQ(older.grown.first, 1u);
    EXPECT_EQ(older.grown.second, 5u) << "beyond the caller's size: not written";
    Grown current{sizeof(Grown), 0, 0};
    vrel::Bridges::writeLayout(all, current);
    EXPECT_EQ(current.second, 2u);
}

}  // namespace
