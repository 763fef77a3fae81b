/*
 * Decides which topics a prefix covers and builds list checks on that one rule. Except in
 * normalisePrefixes(), prefixes are expected to be normalised already.
 */
#include "PrefixRules.h"

#include <algorithm>

namespace vrel::Bridges {

// The prefix "a/b" covers "a/b" and "a/b/c" but not "a/bc", as the next character must be a slash.
// The empty prefix covers every topic.
bool coveredBy(std::string_view topic, std::string_view prefix) noexcept {
    if (prefix.empty()) return true;
    if (prefix.back() == '/') return false;
    return topic == prefix ||
           (topic.size() > prefix.size() && topic.substr(0, prefix.size()) == prefix && topic[prefix.size()] == '/');
}

bool coveredByAny(std::string_view topic, const std::vector<std::string>& prefixes) noexcept {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [topic](const std::string& prefix) { return coveredBy(topic, prefix); });
}

const std::string* firstOverlap(const std::vector<std::string>& a, const std::vector<std::string>& b) noexcept {
    for (const std::string& x : a) {
        for (const std::string& y : b) {
            // Both directions are needed: "a" against "a/b" overlaps whichever list holds the
            // shorter one.
            if (coveredBy(x, y) || coveredBy(y, x)) return &x;
        }
    }
    return nullptr;
}

std::vector<std::string> normalisePrefixes(const std::vector<std::string>& prefixes) {
    std::vector<std::string> normalised;
    for (const std::string& raw : prefixes) {
        std::string_view prefix = raw;
        if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
        normalised.emplace_back(prefix);
    }
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < normalised.size(); ++i) {
        bool covered = false;
        for (std::size_t j = 0; j < normalised.size() && !covered; ++j) {
            if (i == j) continue;
            // Another prefix covers this one; of two equal ones the first stays.
            const bool equal = normalised[i] == normalised[j];
            // Without the index test two equal prefixes would remove each other. For example,
            // "a/b", "a/", "a" becomes "a/b", "a", "a", and only the first "a" is kept.
            covered = equal ? j < i : coveredBy(normalised[i], normalised[j]);
        }
        if (!covered) kept.push_back(normalised[i]);
    }
    return kept;
}

}  // namespace vrel::Bridges
