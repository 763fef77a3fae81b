// Marks the library's own threads (delivery and watchdog) with the broker
// they belong to. A call made on such a thread (by a callback, or by the
// logger the thread calls) acts on that broker, never on whichever broker
// is current for the host: init may already have replaced it, and
// terminate may be destroying it.
#pragma once

namespace vrel::MessageBroker {

enum class LibraryThreadRole { delivery, watchdog };

// Called once by a library thread as it starts, before it calls anything
// of the host. `owner` is its broker, which outlives the thread: a broker
// joins its threads before it goes.
void markLibraryThread(const void* owner, LibraryThreadRole role) noexcept;

// The calling thread's broker, or null on threads that are not the library's.
const void* libraryThreadOwner() noexcept;

inline bool onLibraryThread() noexcept { return libraryThreadOwner() != nullptr; }

// Whether the calling thread is `owner`'s delivery thread. Reads only the
// calling thread's own mark: no other thread writes it.
bool onDeliveryThreadOf(const void* owner) noexcept;

}  // namespace vrel::MessageBroker
