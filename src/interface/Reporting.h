// Error reports to the host's error handler. Library-wide and independent of
// any broker. (The diagnostic log is support/DiagnosticLog.h.)
#pragma once

#include "TarnwellMessageBroker.h"

namespace vrel::MessageBroker {

// Hands (code, message) to the installed error handler, if any, while holding
// the handler's lock, and returns `code`. A handler that throws is shielded:
// the exception stops here. The caller holds no lock of the library.
vrel_MessageBroker_Ret reportError(vrel_MessageBroker_Ret code, const char* message) noexcept;

// Replaces the handler (null removes it); waits for a handler call in
// progress, so the old handler is never called once this returns.
void setErrorHandler(vrel_MessageBroker_ErrorHandler handler) noexcept;

}  // namespace vrel::MessageBroker
