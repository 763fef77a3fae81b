// The two outward paths of the library: error reports to the host's error
// handler and diagnostic lines to the host's logger. Both are library-wide and
// independent of any broker.
#pragma once

#include "TarnwellMessageBroker.h"

namespace vrel::MessageBroker {

// Hands (code, message) to the installed error handler, if any, while holding
// the handler's lock, and returns `code`. A handler that throws is shielded:
// the exception stops here.
vrel_MessageBroker_Ret reportError(vrel_MessageBroker_Ret code, const char* message) noexcept;

// Hands `line` exactly as given to the installed logger, if any, on the
// calling thread. A logger that throws loses its line; the caller goes on.
void logDiagnostic(const char* line) noexcept;

void setErrorHandler(vrel_MessageBroker_ErrorHandler handler) noexcept;
void setDiagnosticLogger(vrel_MessageBroker_DiagnosticLogger logger) noexcept;

// True while the calling thread is inside the host's error handler or logger.
bool insideHostHook() noexcept;

}  // namespace vrel::MessageBroker
