// The library's log: one slot for the host's logger, and the one function
// every part of the library writes its lines with. Library-wide, no lock.
#pragma once

#include "TarnwellMessageBroker.h"

namespace vrel::MessageBroker {

// Hands `line` exactly as given to the installed logger, if any, on the
// calling thread; without a logger the line is dropped. A logger that
// throws loses its line; the caller goes on. Callers hold no lock of the
// library: the logger may call back into it.
void logDiagnostic(const char* line) noexcept;

// Replaces the logger (null removes it). A line being written meanwhile goes
// to the old or the new one.
void setDiagnosticLogger(vrel_MessageBroker_DiagnosticLogger logger) noexcept;

}  // namespace vrel::MessageBroker
