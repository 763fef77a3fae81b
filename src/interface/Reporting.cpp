#include "interface/Reporting.h"

#include <exception>

#include "interface/LibraryState.h"
#include "support/ThreadContext.h"

namespace vrel::MessageBroker {

vrel_MessageBroker_Ret reportError(vrel_MessageBroker_Ret code, const char* message) noexcept {
    try {
        // Recursive, so that a handler whose own library call fails reports
        // that failure to itself instead of deadlocking on its own thread.
        const RecursiveLock lock(errorHandlerMutex);
        if (errorHandler != nullptr) {
            const HostHookScope scope(HostHook::errorHandler);
            try {
                errorHandler(code, message);
            } catch (...) {
                // The handler is a C function; a C++ one that throws must
                // not take the library down or cross back into a C caller.
            }
        }
    } catch (...) {
        // Only a lock the system refuses gets here: the report is lost, the
        // result stands.
    }
    return code;
}

void setErrorHandler(vrel_MessageBroker_ErrorHandler handler) noexcept {
    try {
        const RecursiveLock lock(errorHandlerMutex);
        errorHandler = handler;
    } catch (...) {
        // A lock the system refuses: the handler stays as it was. The C
        // interface has no way to say so.
    }
}

}  // namespace vrel::MessageBroker
