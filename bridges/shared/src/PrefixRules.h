// The rules of local prefixes, as the local broker applies them to a
// subscription, for every bridge: which topics a prefix covers, and the
// smallest list of prefixes that covers the same topics once each.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrel::Bridges {

// Prefixes as the local broker stores a subscription: one trailing "/"
// dropped. Then, since MQTT 5 brokers and NATS servers deliver one copy per
// matching subscription, duplicates and prefixes covered by another are dropped; the
// rest keeps its order.
std::vector<std::string> normalisePrefixes(const std::vector<std::string>& prefixes);

// The local prefix rule: does a subscription to (normalised) `prefix`
// receive a message published to `topic`?
bool coveredBy(std::string_view topic, std::string_view prefix) noexcept;

// Whether any of the (normalised) prefixes covers `topic`.
bool coveredByAny(std::string_view topic, const std::vector<std::string>& prefixes) noexcept;

// Whether some topic lies under both lists: a prefix of one covers a
// prefix of the other. Returns the first such prefix of `a`, or nullptr.
const std::string* firstOverlap(const std::vector<std::string>& a, const std::vector<std::string>& b) noexcept;

}  // namespace vrel::Bridges
