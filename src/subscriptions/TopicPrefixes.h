// The prefixes a published topic is matched under. A subscription to T
// receives a message published to P exactly when T is empty, or T does not end
// with "/" and P is T or begins with T followed by "/". The prefixes are those
// T that can exist in the table, from the longest to the empty topic.
//
// They are views into the one published topic: a topic made of half a million
// levels yields half a million views, never half a million string copies.
// (Matching itself walks the same prefixes front to back, with their hashes;
// see SubscriptionTable::matchingSubscribers.)
#pragma once

#include <string_view>
#include <vector>

namespace vrel::MessageBroker {

// The topic itself unless it ends with "/"; then, for every "/" from right to
// left, the part in front of it unless that part is empty or ends with "/";
// then the empty topic. Each appears once.
std::vector<std::string_view> topicPrefixes(std::string_view topic);

}  // namespace vrel::MessageBroker
