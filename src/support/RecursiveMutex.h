// A mutex its holder may take again (every lock needs its unlock):
// std::recursive_mutex, annotated for the thread-safety analysis.
#pragma once

#include <mutex>

#include "support/ScopedLock.h"
#include "support/ThreadSafety.h"

namespace vrel::MessageBroker {

class TMB_CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() TMB_ACQUIRE() { mutex.lock(); }
    void unlock() TMB_RELEASE() { mutex.unlock(); }

private:
    std::recursive_mutex mutex;
};

using RecursiveLock = ScopedLock<RecursiveMutex>;

}  // namespace vrel::MessageBroker
