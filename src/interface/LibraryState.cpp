#include "interface/LibraryState.h"

#include <atomic>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "broker/Broker.h"
#include "support/ThreadContext.h"

namespace vrel::MessageBroker {
namespace {

// The owner of the current broker, and the pointer calls read (release and
// acquire, see LibraryState.h).
std::unique_ptr<Broker> brokerOwner;
std::atomic<Broker*> current{nullptr};

// Destroys a broker that is still current when the library is unloaded or
// the process exits, as terminate would. It runs on the thread that calls
// dlclose or exit() (or returns from main), after that thread's thread_local
// objects are gone: the broker's stop wakes its delivery thread through the
// queue's flag, which needs no per-thread state and no memory. With glibc a
// library that a living thread still holds thread_local state of stays
// loaded at dlclose, and is torn down at the process's end instead.
//
// On one of the library's own threads (a callback that calls exit(), say)
// the broker cannot wait for its own threads, so it is left to the
// operating system. So it is inside the error handler (a handler that calls
// exit() on a host thread): that thread holds the handler's lock, which a
// callback of the delivery in hand may be waiting for to report its own
// failure, and waiting for that delivery would never end. So it is on Windows, where the process's other threads
// are gone or frozen under the loader lock by the time a DLL's static
// objects are destroyed, and waiting for them would never end; hosts there
// call vrel_MessageBroker_terminate before they unload the library.
#if !defined(_WIN32)
// In a child made by fork() the broker's delivery and watchdog threads do
// not exist: waiting for them (or destroying the condition variable the
// watchdog sleeps on) would never end. The child forgets the broker, which
// stays in its memory unused, and starts with none current. Runs in the
// child, on its only thread, before fork() returns there: plain accesses.
void forgetInheritedBroker() noexcept {
    current.store(nullptr, std::memory_order_relaxed);
    static_cast<void>(brokerOwner.release());
}
#endif

struct UnloadGuard {
    UnloadGuard() noexcept {
#if !defined(_WIN32)
        // Unregistered by the C runtime when the library is unloaded. A
        // failure (no memory) leaves a forked child with the broker it
        // inherited, as without this.
        static_cast<void>(pthread_atfork(nullptr, nullptr, &forgetInheritedBroker));
#endif
    }
    UnloadGuard(const UnloadGuard&) = delete;
    UnloadGuard& operator=(const UnloadGuard&) = delete;
    ~UnloadGuard() {
#if defined(_WIN32)
        const bool mayWait = false;
#else
        const bool mayWait = !onLibraryThread() && !insideErrorHandler();
#endif
        std::unique_ptr<Broker> last = replaceCurrentBroker(nullptr);
        if (!mayWait) static_cast<void>(last.release());
    }
};

}  // namespace

// Declaration order is destruction order reversed: the guard runs first.
RecursiveMutex errorHandlerMutex;
vrel_MessageBroker_ErrorHandler errorHandler = nullptr;

namespace {
UnloadGuard unloadGuard;
}  // namespace

Broker* currentBroker() noexcept { return current.load(std::memory_order_acquire); }

std::unique_ptr<Broker> replaceCurrentBroker(std::unique_ptr<Broker> fresh) noexcept {
    current.store(fresh.get(), std::memory_order_release);
    std::swap(brokerOwner, fresh);
    return fresh;
}

Broker* brokerForCall() noexcept {
    if (Broker* owner = libraryThreadOwner()) return owner;
    return currentBroker();
}

}  // namespace vrel::MessageBroker
