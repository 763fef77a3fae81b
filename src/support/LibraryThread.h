// Marks the library's own threads (delivery and watchdog) with the broker
// they belong to. A call made on such a thread (by a callback, or by the
// logger the thread calls) acts on that broker, never on whichever broker
// is current for the host: init may already have replaced it, and
// terminate may be destroying it.
#pragma once

namespace vrel::MessageBroker {

// Called once by a library thread as it starts. `owner` is its broker,
// which outlives the thread: a broker joins its threads before it goes.
void markLibraryThread(const void* owner) noexcept;

// The calling thread's broker, or null on threads that are not the library's.
const void* libraryThreadOwner() noexcept;

inline bool onLibraryThread() noexcept { return libraryThreadOwner() != nullptr; }

}  // namespace vrel::MessageBroker
