// The subscription table on its own: normalisation, pairs, removal, order.
#include <climits>

#include <gtest/gtest.h>

#include "subscriptions/SubscriptionTable.h"

namespace tmbtest {
namespace {

using vrel::MessageBroker::MatchSet;
using vrel::MessageBroker::SubscriptionTable;

TEST(SubscriptionTable, NormalizeDropsOneTrailingSlash) {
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
    EXPECT_EQ(table.matchingSubscribers("a/b"), MatchSet{1});
    EXPECT_EQ(table.size().topics, 1u);
    table.unsubscribe(1, "a/b/");
    EXPECT_TRUE(table.matchingSubscribers("a/b").empty());

    table.subscribe(1, "a/b");
    table.unsubscribe(1, "a/b");
    EXPECT_TRUE(table.matchingSubscribers("a/b/c").empty());
}

TEST(SubscriptionTable, SubscribingTwiceEqualsOnce) {
    SubscriptionTable table;
    table.subscribe(1, "x");
    table.subscribe(1, "x");
    table.unsubscribe(1, "x");
    EXPECT_TRUE(table.matchingSubscribers("x").empty());
}

TEST(SubscriptionTable, DoubleSlashSubscriptionReceivesNothingButSingleSlashReceivesAll) {
    SubscriptionTable table;
    table.subscribe(1, "a//");
    table.subscribe(2, "/");
    for (const char* published : {"a", "a/", "a//", "a//b", "a/b", "", "/"}) {
        EXPECT_EQ(table.matchingSubscribers(published), MatchSet{2}) << published;
    }
}

TEST(SubscriptionTable, OneIdMatchedThroughSeveralPrefixesAppearsOnce) {
    SubscriptionTable table;
    table.subscribe(1, "a");
    table.subscribe(1, "a/b");
    table.subscribe(2, "ab");
    table.subscribe(3, "a/b/c/d");
    EXPECT_EQ(table.matchingSubscribers("a/b/c"), MatchSet{1});
    EXPECT_EQ(table.matchingSubscribers("ab"), MatchSet{2});
    EXPECT_TRUE(table.matchingSubscribers("/a").empty());
}

TEST(SubscriptionTable, UnsubscribeOfAbsentPairsChangesNothing) {
    SubscriptionTable table;
    table.subscribe(1, "a");
    table.unsubscribe(1, "b");
    table.unsubscribe(2, "a");
    table.unsubscribeAll(3);
    EXPECT_EQ(table.matchingSubscribers("a"), MatchSet{1});
    EXPECT_EQ(table.size().topics, 1u);
    EXPECT_EQ(table.size().subscribers, 1u);
}

TEST(SubscriptionTable, UnsubscribeAllLeavesTheIdNowhereAndEmptyEntriesGo) {
    SubscriptionTable table;
    for (const char* topic : {"a", "a/b", "c", ""}) table.subscribe(7, topic);
    table.subscribe(8, "c");
    table.unsubscribeAll(7);
    for (const char* published : {"a", "a/b", "c", "z"}) {
        const MatchSet matches = table.matchingSubscribers(published);
        EXPECT_EQ(matches.count(7), 0u) << published;
    }
    EXPECT_EQ(table.matchingSubscribers("c"), MatchSet{8});
    EXPECT_EQ(table.size().topics, 1u);
    EXPECT_EQ(table.size().subscribers, 1u);

    table.unsubscribe(8, "c");
    EXPECT_EQ(table.size().topics, 0u);
    EXPECT_EQ(table.size().subscribers, 0u);
}

TEST(SubscriptionTable, IdsOrderAsSignedIntegers) {
    SubscriptionTable table;
    for (int id : {3, INT_MAX, -5, 0, INT_MIN}) table.subscribe(id, "t");
    const MatchSet matches = table.matchingSubscribers("t/u");
    EXPECT_EQ(std::vector<int>(matches.begin(), matches.end()), (std::vector<int>{INT_MIN, -5, 0, 3, INT_MAX}));
}

}  // namespace
}  // namespace tmbtest
