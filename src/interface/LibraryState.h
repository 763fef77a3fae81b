// The library-wide state. It is all defined in one translation unit, in an
// order that makes the current broker go first when the library is unloaded,
// while the handler still exists.
#pragma once

#include <memory>

#include "TarnwellMessageBroker.h"
#include "support/Mutex.h"

namespace vrel::MessageBroker {

class Broker;

extern RecursiveMutex errorHandlerMutex;
extern vrel_MessageBroker_ErrorHandler errorHandler TMB_GUARDED_BY(errorHandlerMutex);

// The broker that calls on host threads act on, or null. init and terminate
// replace it; they are required to run apart from every other call that
// needs a broker on a host thread, so the replacement needs no lock.
Broker* currentBroker() noexcept;
// Makes `fresh` (possibly null) current and hands back the previous broker.
std::unique_ptr<Broker> replaceCurrentBroker(std::unique_ptr<Broker> fresh) noexcept;

// The broker a call made on this thread acts on: on one of a broker's own
// threads (in a callback, or in a hook those threads call), that broker,
// which lives until the thread has ended; on any other thread, the current
// one. Read once per call.
Broker* brokerForCall() noexcept;

}  // namespace vrel::MessageBroker
