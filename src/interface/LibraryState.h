// The library-wide state. It is all defined in one translation unit, in an
// order that makes the current broker go first when the library is unloaded,
// while the handler, the logger and the empty precondition still exist.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "TarnwellMessageBroker.h"

namespace vrel::MessageBroker {

class Broker;

using Precondition = std::function<bool()>;

// The empty precondition passed by operations that test nothing.
extern const Precondition noPrecondition;

extern vrel_MessageBroker_ErrorHandler errorHandler;  // guarded by errorHandlerMutex
extern std::recursive_mutex errorHandlerMutex;
extern std::atomic<vrel_MessageBroker_DiagnosticLogger> diagnosticLogger;

// Owner of the one broker. Read without a lock: init and terminate are
// required to run apart from every other operation that needs a broker.
extern std::unique_ptr<Broker> currentBroker;

}  // namespace vrel::MessageBroker
