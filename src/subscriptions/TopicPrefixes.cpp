/*
 * Cuts a topic at its last slash, pass after pass, collecting views into the caller's text, which
 * must outlive them.
 */
#include "subscriptions/TopicPrefixes.h"

namespace vrel::MessageBroker {

std::vector<std::string_view> topicPrefixes(std::string_view topic) {
    std::vector<std::string_view> prefixes;
    std::string_view rest = topic;
    while (!rest.empty()) {
        const std::size_t slash = rest.rfind('/');
        if (slash == std::string_view::npos) {
            prefixes.push_back(rest);
            break;
        }
        // "a//b" is kept, "a/" is skipped, then "a" is kept.
        if (slash + 1 != rest.size()) prefixes.push_back(rest);
        rest = rest.substr(0, slash);
    }
    // The loop never pushes an empty rest, so even "/a" yields the empty topic once.
    prefixes.emplace_back();
    return prefixes;
}

}  // namespace vrel::MessageBroker
