#include "interface/LibraryState.h"

#include "broker/Broker.h"
#include "support/LibraryThread.h"

namespace vrel::MessageBroker {
namespace {

// Destroys a broker that is still current when the library is unloaded or
// the process exits. On one of the library's own threads (a callback that
// calls exit(), say) the broker cannot wait for its own threads, so it is
// left to the operating system. So it is on Windows, where the process's
// other threads are gone or frozen under the loader lock by the time a DLL's
// static objects are destroyed, and waiting for them would never end; hosts
// there call vrel_MessageBroker_terminate before they unload the library.
struct UnloadGuard {
    UnloadGuard() = default;
    UnloadGuard(const UnloadGuard&) = delete;
    UnloadGuard& operator=(const UnloadGuard&) = delete;
    ~UnloadGuard() {
#if defined(_WIN32)
        const bool mayWait = false;
#else
        const bool mayWait = !onLibraryThread();
#endif
        if (!mayWait) {
            static_cast<void>(currentBroker.release());
            return;
        }
        currentBroker.reset();
    }
};

}  // namespace

// Declaration order is destruction order reversed: the guard runs first.
const Precondition noPrecondition;
vrel_MessageBroker_ErrorHandler errorHandler = nullptr;
std::recursive_mutex errorHandlerMutex;
std::atomic<vrel_MessageBroker_DiagnosticLogger> diagnosticLogger{nullptr};
std::unique_ptr<Broker> currentBroker;

namespace {
UnloadGuard unloadGuard;
}  // namespace

}  // namespace vrel::MessageBroker
