// A message's two strings as one MQTT payload: data1, one zero byte, data2.
// Local strings hold no zero byte, so the split is unambiguous, and the
// payload is never empty (an empty payload means something else to MQTT
// brokers).
#pragma once

#include <string>
#include <string_view>

namespace vrel::Bridges {

// Appends data1 NUL data2 to `out`.
void appendPayload(std::string_view data1, std::string_view data2, std::string& out);

// Splits a payload from MQTT. Without a zero byte it is all data1 (a
// foreign client's plain payload); with one, data1 and data2 around it.
// False for a second zero byte, which no pair of strings can carry.
bool decodePayload(std::string_view payload, std::string_view& data1, std::string_view& data2) noexcept;

}  // namespace vrel::Bridges
