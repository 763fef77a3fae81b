// What the calling thread is inside. Two things decide what a call may do
// and which broker it acts on:
//   - the library's own threads (a broker's delivery thread and its
//     watchdog) are marked with their broker: a call made on one (by a
//     callback, or by the logger the thread calls) acts on that broker,
//     never on whichever broker is current for the host, since init may
//     already have replaced it and terminate may be destroying it;
//   - on any thread, the host's hooks (the error handler and the logger)
//     are entered through a HostHookScope: destroying a broker from inside a
//     hook could free the broker the interrupted call still uses, and
//     waiting for a delivery from inside the error handler could wait for a
//     callback that waits for the handler.
//
// Threads: each thread reads and writes only its own context (a
// trivially destructible thread_local, readable until the thread's storage
// goes, so also in the process's exit handlers). A library thread marks
// itself once as it starts, before it calls anything of the host; its
// broker outlives it, since a broker joins its threads before it goes.
//
// Memory ordering: none; nothing here is shared between threads. Whether a
// thread is a broker's delivery thread is read from that thread's own mark,
// never from the broker's std::thread, which the broker's constructor and
// destructor write while the thread runs.
#pragma once

namespace vrel::MessageBroker {

class Broker;

enum class LibraryThreadRole { delivery, watchdog };

// Called once by a library thread as it starts. A null owner (a watchdog
// run without a broker, in tests) leaves the thread unmarked.
void markLibraryThread(Broker* owner, LibraryThreadRole role) noexcept;

// The calling thread's broker, or null on threads that are not the library's.
Broker* libraryThreadOwner() noexcept;

inline bool onLibraryThread() noexcept { return libraryThreadOwner() != nullptr; }

// Whether the calling thread is `owner`'s delivery thread.
bool onDeliveryThreadOf(const Broker& owner) noexcept;

enum class HostHook { errorHandler, logger };

// Marks the calling thread as inside a hook for its scope. Hooks nest: a
// handler may make a call that logs.
class HostHookScope {
public:
    explicit HostHookScope(HostHook hook) noexcept;
    ~HostHookScope();
    HostHookScope(const HostHookScope&) = delete;
    HostHookScope& operator=(const HostHookScope&) = delete;

private:
    HostHook hook;
};

bool insideHostHook() noexcept;      // the error handler or the logger
bool insideErrorHandler() noexcept;  // the error handler

}  // namespace vrel::MessageBroker
