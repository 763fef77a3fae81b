// Names the calling thread for debuggers. Every failure is ignored.
//
// Linux keeps at most 15 bytes. A longer name keeps its first level and
// shortens every later level to its capital letters:
//   "Tarnwell/MessageBroker"            -> "Tarnwell/MB"
//   "Tarnwell/MessageBroker/Supervisor" -> "Tarnwell/MB/S"
#pragma once

namespace vrel::MessageBroker {

void setThreadName(const char* name) noexcept;

}  // namespace vrel::MessageBroker
