#include "support/DiagnosticLog.h"

#include <atomic>

#include "support/ThreadContext.h"

namespace vrel::MessageBroker {
namespace {

// One pointer, read once per line. Relaxed is enough: the logger is a
// function, whose code needs no publication, and which of two racing
// loggers receives a line is unspecified anyway.
std::atomic<vrel_MessageBroker_DiagnosticLogger> diagnosticLogger{nullptr};

}  // namespace

void logDiagnostic(const char* line) noexcept {
    const vrel_MessageBroker_DiagnosticLogger logger = diagnosticLogger.load(std::memory_order_relaxed);
    if (logger == nullptr) return;
    const HostHookScope scope(HostHook::logger);
    try {
        logger(line);
    } catch (...) {
        // The logger is a C function; a C++ one that throws loses its line.
    }
}

void setDiagnosticLogger(vrel_MessageBroker_DiagnosticLogger logger) noexcept {
    diagnosticLogger.store(logger, std::memory_order_relaxed);
}

}  // namespace vrel::MessageBroker
