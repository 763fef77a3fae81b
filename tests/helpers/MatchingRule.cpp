/*
 * Decides matches by plain string comparison, apart from the table's own lookup, and reads the
 * table's answer out as a list of ids, so tests can hold one against the other.
 */
#include "helpers/MatchingRule.h"

namespace tmbtest {

bool ruleMatches(std::string_view stored, std::string_view published) {
    if (stored.empty()) return true;
    if (stored.back() == '/') return false;
    // The size test comes first so that stored.size() is a valid index; the "/" test keeps "a"
    // from matching "ab".
    return published == stored || (published.size() > stored.size() && published.substr(0, stored.size()) == stored &&
                                   published[stored.size()] == '/');
}

std::vector<std::string_view> topicPrefixes(std::string_view topic) {
    std::vector<std::string_view> prefixes;
    std::string_view rest = topic;
    while (!rest.empty()) {
        const std::size_t slash = rest.rfind('/');
        if (slash == std::string_view::npos) {
            prefixes.push_back(rest);
            break;
        }
        // "a//b" yields "a//b", skips "a/", then yields "a".
        if (slash + 1 != rest.size()) prefixes.push_back(rest);
        rest = rest.substr(0, slash);
    }
    prefixes.emplace_back();
    return prefixes;
}

std::vector<int> matchesOf(const vrel::MessageBroker::SubscriptionTable& table, std::string_view topic) {
    vrel::MessageBroker::MatchSet matches;
    table.matchingSubscribers(topic, matches);
    return {matches.begin(), matches.end()};
}

}  // namespace tmbtest
