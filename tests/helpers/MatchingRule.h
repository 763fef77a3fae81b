// The matching rule, stated on its own, for tests and fuzzers to hold the
// library's matching against.
//
// A subscription to T receives a message published to P exactly when T is
// empty, or T does not end with "/" and P is T or begins with T followed by
// "/". The prefixes of P are those T that can exist in the table (stored
// topics are normalised), from the longest to the empty topic.
#pragma once

#include <string_view>
#include <vector>

#include "subscriptions/SubscriptionTable.h"

namespace tmbtest {

// Does a stored (normalised) topic receive a message published to `published`?
bool ruleMatches(std::string_view stored, std::string_view published);

// The topic itself unless it ends with "/"; then, for every "/" from right to
// left, the part in front of it unless that part is empty or ends with "/";
// then the empty topic. Each appears once. Views into `topic`.
std::vector<std::string_view> topicPrefixes(std::string_view topic);

// The ids the table matches for `topic`, in the order it gives them.
std::vector<int> matchesOf(const vrel::MessageBroker::SubscriptionTable& table, std::string_view topic);

}  // namespace tmbtest
