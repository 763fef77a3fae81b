#pragma once

#include <cstdint>

namespace vrel::MessageBroker {

// Handed out from 0 upwards per broker. Ordered containers compare ids as
// signed integers, so ids that have wrapped to negative values come first.
using SubscriberId = std::int32_t;

}  // namespace vrel::MessageBroker
