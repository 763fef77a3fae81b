// The subscription table on its own: normalisation, pairs, removal, order.
#include <climits>

#include <gtest/gtest.h>

#include "helpers/MatchingRule.h"
#include "subscriptions/SubscriptionTable.h"

namespace tmbtest {
namespace {

using vrel::MessageBroker::SubscriptionTable;

TEST(SubscriptionTable, NormalizeDropsOneTrailingSlash) {
    // A double slash loses only one of its two, so "a//" is stored as "a/" and stays distinct from
    // "a", while a lone "/" becomes the empty topic. The leading slash of "/a" is kept.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"a/b/", "a/b"}, {"a/b", "a/b"}, {"a//", "a/"}, {"/", ""}, {"", ""}, {"//", "/"}, {"/a", "/a"}};
    for (const auto& [topic, normalized] : table) {
        EXPECT_EQ(SubscriptionTable::normalizeTopic(topic), normalized) << topic;
    }
}

TEST(SubscriptionTable, TrailingSlashFormsNameTheSamePair) {
    SubscriptionTable table;
    table.subscribe(1, "a/b/");
    table.subscribe(1, "a/b");
    EXPECT_EQ(matchesOf(table, "a/b"), (std::vector<int>{1}));
    // The topic count shows that both spellings share one entry; the match above would look the
    // same with two entries, since an id is reported once.
    EXPECT_EQ(table.size().topics, 1u);
    table.unsubscribe(1, "a/b/");
    EXPECT_TRUE(matchesOf(table, "a/b").empty());

    table.subscribe(1, "a/b");
    table.unsubscribe(1, "a/b");
    // Publishing a child topic would still reach "a/b" as a prefix if the removal had left the
    // pair behind.
    EXPECT_TRUE(matchesOf(table, "a/b/c").empty());
}

TEST(SubscriptionTable, SubscribingTwiceEqualsOnce) {
    SubscriptionTable table;
    table.subscribe(1, "x");
    table.subscribe(1, "x");
    // One removal must undo both calls, so subscriptions are not counted per id.
    table.unsubscribe(1, "x");
    EXPECT_TRUE(matchesOf(table, "x").empty());
}

TEST(SubscriptionTable, DoubleSlashSubscriptionReceivesNothingButSingleSlashReceivesAll) {
    SubscriptionTable table;
    // This is stored as "a/", and no prefix of a published topic ends in a slash, so nothing can
    // match it. Id 2 is stored under the empty topic, which is a prefix of everything.
    table.subscribe(1, "a//");
    table.subscribe(2, "/");
    for (const char* published : {"a", "a/", "a//", "a//b", "a/b", "", "/"}) {
        EXPECT_EQ(matchesOf(table, published), (std::vector<int>{2})) << published;
    }
}

TEST(SubscriptionTable, OneIdMatchedThroughSeveralPrefixesAppearsOnce) {
    SubscriptionTable table;
    table.subscribe(1, "a");
    table.subscribe(1, "a/b");
    table.subscribe(2, "ab");
    table.subscribe(3, "a/b/c/d");
    // The prefixes are "a/b/c", "a/b", "a" and "", so id 1 is found twice and must be merged. "ab"
    // shares letters but not a level, and "a/b/c/d" is longer than the published topic.
    EXPECT_EQ(matchesOf(table, "a/b/c"), (std::vector<int>{1}));
    EXPECT_EQ(matchesOf(table, "ab"), (std::vector<int>{2}));
    EXPECT_TRUE(matchesOf(table, "/a").empty());
}

TEST(SubscriptionTable, UnsubscribeOfAbsentPairsChangesNothing) {
    SubscriptionTable table;
    table.subscribe(1, "a");
    table.unsubscribe(1, "b");
    table.unsubscribe(2, "a");
    table.unsubscribeAll(3);
    EXPECT_EQ(matchesOf(table, "a"), (std::vector<int>{1}));
    EXPECT_EQ(table.size().topics, 1u);
    EXPECT_EQ(table.size().subscribers, 1u);
}

TEST(SubscriptionTable, UnsubscribeAllLeavesTheIdNowhereAndEmptyEntriesGo) {
    SubscriptionTable table;
    // Id 7 is alone on three topics and shares "c" with id 8, so removing it must drop three
    // entries and keep the fourth.
    for (const char* topic : {"a", "a/b", "c", ""}) table.subscribe(7, topic);
    table.subscribe(8, "c");
    table.unsubscribeAll(7);
    // Nobody subscribed to "z", so it could only show id 7 through a leftover empty topic.
    for (const char* published : {"a", "a/b", "c", "z"}) {
        for (const int id : matchesOf(table, published)) EXPECT_NE(id, 7) << published;
    }
    EXPECT_EQ(matchesOf(table, "c"), (std::vector<int>{8}));
    EXPECT_EQ(table.size().topics, 1u);
    EXPECT_EQ(table.size().subscribers, 1u);

    table.unsubscribe(8, "c");
    EXPECT_EQ(table.size().topics, 0u);
    EXPECT_EQ(table.size().subscribers, 0u);
}

TEST(SubscriptionTable, IdsOrderAsSignedIntegers) {
    SubscriptionTable table;
    // The extremes catch a comparison by subtraction, which would overflow, and an unsigned one,
    // which would place -5 after INT_MAX.
    for (int id : {3, INT_MAX, -5, 0, INT_MIN}) table.subscribe(id, "t");
    EXPECT_EQ(matchesOf(table, "t/u"), (std::vector<int>{INT_MIN, -5, 0, 3, INT_MAX}));
}

}  // namespace
}  // namespace tmbtest
