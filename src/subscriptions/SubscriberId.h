#pragma once

#include <cstdint>
#include <set>

namespace vrel::MessageBroker {

// Handed out from 0 upwards per broker. Ordered containers compare ids as
// signed integers, so ids that have wrapped to negative values come first.
using SubscriberId = std::int32_t;

// The subscribers a message is delivered to, in the order they are called.
using MatchSet = std::set<SubscriberId>;

}  // namespace vrel::MessageBroker
