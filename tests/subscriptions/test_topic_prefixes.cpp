// The prefix list of a published topic, and its agreement with the matching
// rule over every short topic made of "a", "b" and "/".
#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "helpers/MatchingRule.h"
#include "subscriptions/SubscriptionTable.h"

namespace tmbtest {
namespace {

using vrel::MessageBroker::SubscriptionTable;
using vrel::MessageBroker::TopicHash;

std::vector<std::string> prefixesOf(const std::string& topic) {
    std::vector<std::string> out;
    // Each prefix is copied into its own string, in the order produced, so that a whole list can
    // be compared with literals.
    for (std::string_view prefix : topicPrefixes(topic)) out.emplace_back(prefix);
    return out;
}

TEST(TopicPrefixes, DocumentedExamples) {
    // All trailing slashes go before the first prefix is listed, unlike normalizeTopic, which
    // drops one. The same holds at each cut: "a//b" is cut to "a/", which shrinks to "a", so "a/"
    // is never listed.
    const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"a/b/c", {"a/b/c", "a/b", "a", ""}},
        {"a/b/", {"a/b", "a", ""}},
        {"a/b//", {"a/b", "a", ""}},
        {"/a", {"/a", ""}},
        {"/a/b", {"/a/b", "/a", ""}},
        {"a//b", {"a//b", "a", ""}},
        {"a//b/c", {"a//b/c", "a//b", "a", ""}},
        {"ab", {"ab", ""}},
        {"a/", {"a", ""}},
        {"/", {""}},
        {"//", {""}},
        {"", {""}},
    };
    for (const auto& [topic, expected] : table) EXPECT_EQ(prefixesOf(topic), expected) << '"' << topic << '"';
}

std::vector<std::string> allTopics(std::size_t maxLength) {
    std::vector<std::string> topics{""};
    // The vector is both result and work queue: each topic shorter than the limit appends its
    // three extensions, so topics come out by length, without duplicates. A limit of 5 gives 1 + 3
    // + 9 + 27 + 81 + 243 = 364 topics. Indexing is needed because push_back may move the
    // elements.
    for (std::size_t start = 0; start < topics.size(); ++start) {
        if (topics[start].size() == maxLength) continue;
        for (char c : {'a', 'b', '/'}) topics.push_back(topics[start] + c);
    }
    return topics;
}

TEST(TopicPrefixes, AgreeWithTheMatchingRuleOnAllShortTopics) {
    const std::vector<std::string> topics = allTopics(5);
    for (const std::string& published : topics) {
        const std::vector<std::string> list = prefixesOf(published);
        const std::set<std::string> listed(list.begin(), list.end());
        ASSERT_EQ(listed.size(), list.size()) << "duplicate prefix for " << published;
        ASSERT_EQ(list.back(), "") << published;
        // Strictly falling lengths fix the order as longest first, ending with the empty prefix
        // checked above.
        for (std::size_t i = 1; i < list.size(); ++i) ASSERT_LT(list[i].size(), list[i - 1].size()) << published;
        for (const std::string& stored : topics) {
            // Equality tests both directions: a listed prefix that the rule rejects fails, and so
            // does a match that the list misses.
            ASSERT_EQ(listed.count(stored) == 1, ruleMatches(stored, published))
                << "stored \"" << stored << "\", published \"" << published << '"';
        }
    }
}

TEST(TopicPrefixes, TableMatchesTheModelForSubscriptionsOnEveryShortTopic) {
    // One subscriber per subscription topic, so ids name topics. Published
    // topics run longer than any stored one. Once with the random hash, once
    // with one under which every reordering of a topic collides with it.
    const std::vector<std::string> topics = allTopics(4);
    for (const bool colliding : {false, true}) {
        SubscriptionTable table = colliding ? SubscriptionTable(TopicHash::withBase(1)) : SubscriptionTable();
        // Ids follow the index in topics, so the expected list below is built in ascending order,
        // as the table returns it.
        for (std::size_t id = 0; id < topics.size(); ++id) table.subscribe(static_cast<int>(id), topics[id]);
        for (const std::string& published : allTopics(6)) {
            std::vector<int> expected;
            for (std::size_t id = 0; id < topics.size(); ++id) {
                // The table stores normalised topics, so the rule must be given that form too. "a"
                // and "a/" are separate ids here with one stored topic, and both are expected.
                const std::string stored(SubscriptionTable::normalizeTopic(topics[id]));
                if (ruleMatches(stored, published)) expected.push_back(static_cast<int>(id));
            }
            ASSERT_EQ(matchesOf(table, published), expected) << '"' << published << "\" colliding=" << colliding;
        }
    }
}

TEST(TopicPrefixes, HugeTopicWithHalfAMillionLevelsMatchesInLinearMemory) {
    std::string topic;
    for (int i = 0; i < 500'000; ++i) topic += "a/";  // 1 MB
    SubscriptionTable table;
    table.subscribe(1, "a");
    table.subscribe(2, "a/a/a");
    table.subscribe(3, "");
    table.subscribe(4, "b");
    // The clock starts after the topic is built, so only matching and listing its prefixes are
    // timed.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(matchesOf(table, topic), (std::vector<int>{1, 2, 3}));
    // The final slash is dropped, leaving 500,000 levels with one prefix each, plus the empty one.
    EXPECT_EQ(topicPrefixes(topic).size(), 500'001u);
    // Quadratic copying would take minutes and about 250 GB.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace tmbtest
