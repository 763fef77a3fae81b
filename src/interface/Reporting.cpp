#include "interface/Reporting.h"

#include "interface/LibraryState.h"

namespace vrel::MessageBroker {
namespace {

// Depth of host hooks (handler, logger) running on this thread. init and
// terminate consult it: destroying a broker from inside a hook could free the
// broker that the interrupted operation is still working on.
thread_local int hookDepth = 0;

class HookScope {
public:
    HookScope() noexcept { ++hookDepth; }
    ~HookScope() { --hookDepth; }
    HookScope(const HookScope&) = delete;
    HookScope& operator=(const HookScope&) = delete;
};

}  // namespace

vrel_MessageBroker_Ret reportError(vrel_MessageBroker_Ret code, const char* message) noexcept {
    // Recursive, so that a handler whose own library call fails reports that
    // failure to itself instead of deadlocking on its own thread.
    const std::lock_guard lock(errorHandlerMutex);
    if (errorHandler != nullptr) {
        const HookScope scope;
        try {
            errorHandler(code, message);
        } catch (...) {
            // The handler is a C function; a C++ one that throws must not
            // take the library down or cross back into a C caller.
        }
    }
    return code;
}

void logDiagnostic(const char* line) noexcept {
    const vrel_MessageBroker_DiagnosticLogger logger = diagnosticLogger.load();
    if (logger == nullptr) return;
    const HookScope scope;
    try {
        logger(line);
    } catch (...) {
        // The line is lost; the library goes on.
    }
}

void setErrorHandler(vrel_MessageBroker_ErrorHandler handler) noexcept {
    // Taking the lock waits for a handler call in progress, so the old handler
    // is never called once this returns.
    const std::lock_guard lock(errorHandlerMutex);
    errorHandler = handler;
}

void setDiagnosticLogger(vrel_MessageBroker_DiagnosticLogger logger) noexcept { diagnosticLogger.store(logger); }

bool insideHostHook() noexcept { return hookDepth > 0; }

}  // namespace vrel::MessageBroker
