// The library's locks, one family: the annotations of clang's thread-safety
// analysis, the four lock types and their scoped holders.
//
//   Mutex           std::mutex; MutexLock holds it, WaitLock holds it for a
//                   std::condition_variable
//   RecursiveMutex  std::recursive_mutex, which its holder may take again;
//                   RecursiveLock holds it
//   SharedMutex     std::shared_mutex; WriterLock holds it exclusively,
//                   ReaderLock shared
//   SpinLock        a lock that cannot fail, for a handful of instructions
//                   where no failure can be reported; SpinLockHolder holds it
//
// All inline; they add nothing at run time to the standard types. Like
// those, Mutex, RecursiveMutex and SharedMutex throw std::system_error when
// the operating system refuses a lock.
//
// Threads: any thread may take any of them; each says, where it is
// declared, what it guards. A guarded member names its lock
// (TMB_GUARDED_BY), and clang's -Wthread-safety checks every access against
// the locks held (an error in the clang preset); other compilers see
// nothing.
//
// Memory ordering: taking a lock acquires, letting it go releases: what one
// holder did, the next holder sees. SpinLock does so with an acquire
// exchange and a release store on its flag.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

// ---- annotations --------------------------------------------------------

#if defined(__clang__)
#define TMB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TMB_THREAD_ANNOTATION(x)
#endif

#define TMB_CAPABILITY(name) TMB_THREAD_ANNOTATION(capability(name))
#define TMB_SCOPED_CAPABILITY TMB_THREAD_ANNOTATION(scoped_lockable)
#define TMB_GUARDED_BY(lock) TMB_THREAD_ANNOTATION(guarded_by(lock))
#define TMB_ACQUIRE(...) TMB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TMB_ACQUIRE_SHARED(...) TMB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define TMB_RELEASE(...) TMB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TMB_RELEASE_SHARED(...) TMB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TMB_RELEASE_GENERIC(...) TMB_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TMB_REQUIRES(...) TMB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TMB_REQUIRES_SHARED(...) TMB_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define TMB_EXCLUDES(...) TMB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TMB_RETURN_CAPABILITY(lock) TMB_THREAD_ANNOTATION(lock_returned(lock))

namespace vrel::MessageBroker {

// ---- the scoped holder ---------------------------------------------------

// Holds a lock (Mutex, RecursiveMutex, SpinLock, or SharedMutex
// exclusively) for its scope.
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

// ---- Mutex -----------------------------------------------------------------

class TMB_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() TMB_ACQUIRE() { mutex.lock(); }
    void unlock() TMB_RELEASE() { mutex.unlock(); }

private:
    friend class WaitLock;
    std::mutex mutex;
};

using MutexLock = ScopedLock<Mutex>;

// Holds a Mutex for its scope, for waiting on a std::condition_variable:
// wait(native()) releases it while waiting and holds it again on return,
// so for the analysis it is held throughout. Wait in a loop that tests the
// condition in the holder's own scope, where the analysis sees the lock.
class TMB_SCOPED_CAPABILITY WaitLock {
public:
    explicit WaitLock(Mutex& mutex) TMB_ACQUIRE(mutex) : lock(mutex.mutex) {}
    ~WaitLock() TMB_RELEASE() {}
    WaitLock(const WaitLock&) = delete;
    WaitLock& operator=(const WaitLock&) = delete;

    std::unique_lock<std::mutex>& native() noexcept { return lock; }

private:
    std::unique_lock<std::mutex> lock;
};

// ---- RecursiveMutex ----------------------------------------------------------

// Its holder may take it again; every lock needs its unlock.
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

// ---- SharedMutex -------------------------------------------------------------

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

// ---- SpinLock ------------------------------------------------------------------

// A lock that cannot fail, for the few places that must take a lock where no
// failure can be reported (a thread's exit, a destructor) and hold it for a
// handful of instructions, seldom. A waiter yields its processor between
// tries. Constant-initialised and trivially destructible: usable in a
// static object at any point of the process's start or end.
class TMB_CAPABILITY("mutex") SpinLock {
public:
    constexpr SpinLock() noexcept = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    // Acquire exchange on taking, paired with the release store of the
    // holder before.
    void lock() noexcept TMB_ACQUIRE() {
        while (held.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() noexcept TMB_RELEASE() { held.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held{false};
};

using SpinLockHolder = ScopedLock<SpinLock>;

}  // namespace vrel::MessageBroker
