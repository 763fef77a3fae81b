// The library-wide state: the current broker and the error handler. It is
// all defined in one translation unit, in an order that makes the current
// broker go first when the library is unloaded or the process ends, while
// the handler still exists.
//
// Threads: host threads read the current broker once per call; init and
// terminate replace it, and so does the teardown at unload, on the thread
// that unloads the library or ends the process. The host keeps those apart
// from every other call that needs a broker on a host thread, so no call is
// inside the broker that a replacement hands back; the library's own
// threads never read it (they act on their own broker, see brokerForCall).
// The teardown runs after the ending thread's thread_local objects have
// been destroyed, so the broker's destruction uses no per-thread state; on
// one of the library's own threads, which the broker would wait for, or on
// Windows, it leaves the broker to the system. The error handler slot is
// read and written under errorHandlerMutex.
//
// Memory ordering: the current broker's pointer is a release/acquire
// publication: replaceCurrentBroker stores it with release after the
// broker's construction, currentBroker loads it with acquire, so a thread
// that finds a broker finds it built.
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
