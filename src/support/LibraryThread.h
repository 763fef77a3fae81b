// Marks the library's own threads (delivery and watchdog), so that calls
// which would make such a thread wait for its own end can be refused.
#pragma once

namespace vrel::MessageBroker {

// Called once by a library thread as it starts.
void markLibraryThread() noexcept;

bool onLibraryThread() noexcept;

}  // namespace vrel::MessageBroker
