// The library's locks: the standard ones, annotated for clang's
// thread-safety analysis (ThreadSafety.h), with scoped holders. Each lock
// of the library is one of these, and each member it guards says so with
// TMB_GUARDED_BY. The wrappers are inline and add nothing at run time.
//
// Like the standard types they wrap, locking can throw std::system_error
// when the operating system refuses.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "support/ThreadSafety.h"

namespace vrel::MessageBroker {

class TMB_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() TMB_ACQUIRE() { mutex.lock(); }
    void unlock() TMB_RELEASE() { mutex.unlock(); }
    // For condition variables, through WaitLock only.
    std::mutex& native() noexcept { return mutex; }

private:
    std::mutex mutex;
};

// A mutex its holder may take again; every lock needs its unlock.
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

// Many readers or one writer.
class TMB_CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() TMB_ACQUIRE() { mutex.lock(); }
    void unlock() TMB_RELEASE() { mutex.unlock(); }
    void lockShared() TMB_ACQUIRE_SHARED() { mutex.lock_shared(); }
    void unlockShared() TMB_RELEASE_SHARED() { mutex.unlock_shared(); }

private:
    std::shared_mutex mutex;
};

// Holds a Mutex or a RecursiveMutex for its scope.
template <typename Lockable>
class TMB_SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(Lockable& lockable) TMB_ACQUIRE(lockable) : lockable(lockable) { lockable.lock(); }
    ~ScopedLock() TMB_RELEASE() { lockable.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lockable& lockable;
};
using MutexLock = ScopedLock<Mutex>;
using RecursiveLock = ScopedLock<RecursiveMutex>;
using WriterLock = ScopedLock<SharedMutex>;

// Holds a SharedMutex shared for its scope.
class TMB_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) TMB_ACQUIRE_SHARED(mutex) : mutex(mutex) { mutex.lockShared(); }
    ~ReaderLock() TMB_RELEASE() { mutex.unlockShared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex;
};

// Holds a Mutex for its scope, for waiting on a std::condition_variable:
// wait(native()) releases it while waiting and holds it again on return,
// so for the analysis it is held throughout. Wait in a loop that tests the
// condition in the holder's own scope, where the analysis sees the lock.
class TMB_SCOPED_CAPABILITY WaitLock {
public:
    explicit WaitLock(Mutex& mutex) TMB_ACQUIRE(mutex) : lock(mutex.native()) {}
    ~WaitLock() TMB_RELEASE() {}
    WaitLock(const WaitLock&) = delete;
    WaitLock& operator=(const WaitLock&) = delete;

    std::unique_lock<std::mutex>& native() noexcept { return lock; }

private:
    std::unique_lock<std::mutex> lock;
};

}  // namespace vrel::MessageBroker
