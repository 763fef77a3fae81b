// The local prefix rule and the reduction of prefix lists, as every bridge
// uses them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PrefixRules.h"

namespace {

using vrel::Bridges::coveredBy;
using vrel::Bridges::normalisePrefixes;

TEST(PrefixRules, PrefixesNormaliseAndCoveredOnesAreDropped) {
    const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> table = {
        {{"a/", "a"}, {"a"}},             // one trailing "/" dropped, then a duplicate
        {{"a/b", "a", "c"}, {"a", "c"}},  // a covers a/b
        {{"a", "ab"}, {"a", "ab"}},       // ab is not below a
        {{"a/b", ""}, {""}},              // the empty prefix covers everything
        {{"/", "x"}, {""}},               // "/" is the empty prefix
        {{"/a", "a"}, {"/a", "a"}},       // /a is not below a
        {{"x", "x", "x/y/z", "y"}, {"x", "y"}},
        {{"a//", "a/"}, {"a"}},  // "a//" is stored as "a/", which receives nothing and lies under "a"
        {{"a//"}, {"a/"}},
        {{"b", "a", "b/c", "a"}, {"b", "a"}},
    };
    for (const auto& [raw, expected] : table) EXPECT_EQ(normalisePrefixes(raw), expected);
}

TEST(PrefixRules, TheLocalPrefixRuleIsThatOfTheBroker) {
    EXPECT_TRUE(coveredBy("a/b", "a"));
    EXPECT_TRUE(coveredBy("a", "a"));
    EXPECT_TRUE(coveredBy("anything", ""));
    EXPECT_FALSE(coveredBy("ab", "a"));
    EXPECT_FALSE(coveredBy("/a", "a"));
    EXPECT_FALSE(coveredBy("a/", "a/"));  // a stored "a/" receives nothing
}

}  // namespace
