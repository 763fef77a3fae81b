// The receiver's window of seen ids: redeliveries below the highest id are
// delivered once, duplicates are dropped, what falls below the window is
// said so (and delivered), origins are independent and bounded.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "SeenWindow.h"

using vrel::NatsBridge::SeenWindow;
using Verdict = SeenWindow::Verdict;

TEST(SeenWindow, RedeliveriesBelowTheHighestAreFreshOnceThenDuplicates) {
    SeenWindow window(128);
    // As seen after a failover: 4021 before 4015-4020, 4014 twice.
    for (std::uint64_t s = 1; s <= 4014; ++s) ASSERT_EQ(window.record("a", s), Verdict::fresh);
    EXPECT_EQ(window.record("a", 4021), Verdict::fresh);
    for (std::uint64_t s = 4015; s <= 4020; ++s) EXPECT_EQ(window.record("a", s), Verdict::fresh) << s;
    EXPECT_EQ(window.record("a", 4014), Verdict::duplicate);
    EXPECT_EQ(window.record("a", 4021), Verdict::duplicate);
    EXPECT_EQ(window.record("a", 4021 - 128), Verdict::belowWindow);
    EXPECT_EQ(window.record("a", 4021 - 127), Verdict::duplicate);
}

TEST(SeenWindow, AgreesWithASetOfSeenIdsWithinTheWindow) {
    SeenWindow window(256);
    std::set<std::uint64_t> seen;
    std::uint64_t highest = 0;
    std::mt19937_64 random(7);
    for (int i = 0; i < 200000; ++i) {
        // Mostly forward, with jumps and redeliveries from behind.
        const std::uint64_t base = highest + 3;
        const std::uint64_t s = 1 + (base > 300 ? base - 300 : 0) + random() % 300;
        const Verdict verdict = window.record("x", s);
        if (highest >= s && highest - s >= 256) {
            ASSERT_EQ(verdict, Verdict::belowWindow);
            continue;
        }
        ASSERT_EQ(verdict, seen.count(s) ? Verdict::duplicate : Verdict::fresh) << s;
        seen.insert(s);
        highest = std::max(highest, s);
    }
}

TEST(SeenWindow, OriginsAreIndependentAndBounded) {
    SeenWindow window(64, 2);
    EXPECT_EQ(window.record("a", 5), Verdict::fresh);
    EXPECT_EQ(window.record("b", 5), Verdict::fresh);
    EXPECT_EQ(window.record("a", 5), Verdict::duplicate);  // "a" heard last: "b" is the oldest
    EXPECT_EQ(window.record("c", 1), Verdict::fresh);      // pushes "b" out
    EXPECT_EQ(window.origins(), 2u);
    EXPECT_EQ(window.record("a", 5), Verdict::duplicate);
    EXPECT_EQ(window.record("b", 5), Verdict::fresh) << "forgotten, so delivered again rather than lost";
    // A jump beyond the window forgets all below it.
    EXPECT_EQ(window.record("a", 1000), Verdict::fresh);
    EXPECT_EQ(window.record("a", 999), Verdict::fresh);
    EXPECT_EQ(window.record("a", 5), Verdict::belowWindow);
}
