// Fuzz target: topics made of "a", "b" and "/", subscribed and published;
// the table's matching and the prefix list must agree with the rule itself.
// Input bytes: b % 4 gives 'a', 'b', '/' or the end of a topic. The last
// topic is published; the others are subscribed, the i-th by subscriber i.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "helpers/MatchingRule.h"
#include "subscriptions/SubscriptionTable.h"

using tmbtest::matchesOf;
using tmbtest::ruleMatches;
using vrel::MessageBroker::SubscriptionTable;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> topics(1);
    for (std::size_t i = 0; i < size; ++i) {
        const int kind = data[i] % 4;
        if (kind == 3) {
            topics.emplace_back();
        } else {
            topics.back() += "ab/"[kind];
        }
    }
    const std::string published = topics.back();
    topics.pop_back();

    SubscriptionTable table;
    for (std::size_t id = 0; id < topics.size(); ++id) table.subscribe(static_cast<int>(id), topics[id]);
    std::vector<int> expected;
    for (std::size_t id = 0; id < topics.size(); ++id) {
        if (ruleMatches(std::string(SubscriptionTable::normalizeTopic(topics[id])), published)) {
            expected.push_back(static_cast<int>(id));
        }
    }
    check(matchesOf(table, published) == expected);

    // The prefix list: longest first, each once, ending with the empty topic,
    // holding exactly the stored topics that the rule lets match.
    const auto prefixes = tmbtest::topicPrefixes(published);
    check(!prefixes.empty() && prefixes.back().empty());
    for (std::size_t i = 1; i < prefixes.size(); ++i) check(prefixes[i].size() < prefixes[i - 1].size());
    for (std::size_t length = 0; length <= published.size(); ++length) {
        const std::string candidate = published.substr(0, length);
        bool listed = false;
        for (const auto prefix : prefixes) listed = listed || prefix == candidate;
        check(listed == ruleMatches(candidate, published));
    }
    return 0;
}
