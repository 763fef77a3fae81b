// One object of type T per thread, created on demand and destroyed when its
// thread ends.
//
// Threads: each thread sees only its own object; get(), ended() and set()
// act on the calling thread's. The object is destroyed on its thread as the
// thread ends, after which that thread's get() returns null and ended()
// true for as long as the thread still runs code: a thread that ends the
// process runs its exit handlers and the library's static destructors after
// its thread_local objects are gone, and so may a destructor of another
// thread_local. A caller that finds ended() makes do without the object;
// nothing is made again that no one would destroy.
//
// Memory ordering: none; nothing here is shared between threads.
//
// On POSIX the object is held through trivially destructible thread_local
// words, which stay readable until the thread's storage goes, and destroyed
// by a third thread_local whose destructor the C++ runtime registers at
// the thread's first set(). (glibc keeps a library loaded while a thread
// holds such a destructor of it, so dlclose never unmaps the code it runs.)
// The library's own threads end their objects themselves instead, at the
// end of their body (PerThreadEndsHere): glibc registers such a destructor
// under the dynamic loader's lock, which dlclose holds while the broker's
// teardown waits for those threads, so a first object made there (a
// callback of the message in hand that publishes) would wait for ever; and
// so a library thread never keeps the library loaded at dlclose.
//
// On Windows the object lives in fiber-local storage, whose callback destroys
// it at thread end. C++ thread_local is not used there: with MinGW's emulated
// thread-local storage the memory of such an object is freed before its
// destructor runs, and the destructor then writes into memory that another
// thread may already own (seen as a zero byte in the middle of other threads'
// UUID texts). Fiber-local storage cannot tell a thread whose storage was
// cleaned up from a fresh one: ended() is always false there, and a call
// made after the clean-up (from another library's thread-detach code) makes
// an object that is never destroyed.
#pragma once

#include <array>
#include <memory>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vrel::MessageBroker {

#if !defined(_WIN32)
namespace detail {

// The destroyers of the objects made by a thread inside a
// PerThreadEndsHere, in the order made. Trivially destructible and
// constant-initialised: it registers nothing itself.
struct OwnEnd {
    using Destroyer = void (*)() noexcept;
    static constexpr int capacity = 4;  // more kinds than the library has
    bool active = false;
    int count = 0;
    std::array<Destroyer, capacity> destroyers{};
};
inline thread_local OwnEnd ownEnd;

}  // namespace detail
#endif

// Made first in the body of a thread the library starts: the thread's
// objects of every PerThread are destroyed when this goes, at the end of the
// body, with no destructor registered with the C++ runtime (see above).
// Only on that thread; nothing is shared.
class PerThreadEndsHere {
public:
#if defined(_WIN32)
    // User-provided, so that the scope object never reads as unused.
    PerThreadEndsHere() noexcept {}  // NOLINT(modernize-use-equals-default)
#else
    PerThreadEndsHere() noexcept { detail::ownEnd.active = true; }
    ~PerThreadEndsHere() {
        detail::OwnEnd& own = detail::ownEnd;
        while (own.count > 0) own.destroyers[--own.count]();
        own.active = false;  // a later object, past the body, has a registered destructor
    }
#endif
    PerThreadEndsHere(const PerThreadEndsHere&) = delete;
    PerThreadEndsHere& operator=(const PerThreadEndsHere&) = delete;
};

template <typename T>
class PerThread {
public:
#if defined(_WIN32)
    PerThread() : slot(FlsAlloc(&PerThread::destroy)) {}
    ~PerThread() {
        if (slot != FLS_OUT_OF_INDEXES) FlsFree(slot);
    }
    T* get() const noexcept { return slot == FLS_OUT_OF_INDEXES ? nullptr : static_cast<T*>(FlsGetValue(slot)); }
    static bool ended() noexcept { return false; }
    // Requires get() == nullptr and !ended(). Returns the object now held.
    T* set(std::unique_ptr<T> value) {
        if (slot == FLS_OUT_OF_INDEXES || !FlsSetValue(slot, value.get())) {
            throw std::runtime_error("no fiber-local storage left for the thread's state");
        }
        return value.release();  // owned by the slot; destroy() frees it
    }

private:
    static void WINAPI destroy(void* value) { std::unique_ptr<T> owned(static_cast<T*>(value)); }
    DWORD slot;
#else
    PerThread() = default;
    static T* get() noexcept { return object; }
    static bool ended() noexcept { return gone; }
    // Requires get() == nullptr and !ended(). Returns the object now held.
    static T* set(std::unique_ptr<T> value) noexcept {
        detail::OwnEnd& own = detail::ownEnd;
        if (own.active && own.count < detail::OwnEnd::capacity) {
            own.destroyers[own.count++] = &destroy;  // destroyed at the end of the thread's body
        } else {
            reaper.armed = true;  // registers its destructor, at the first set() of the thread
        }
        object = value.release();
        return object;
    }

private:
    // Destroys the thread's object and marks it gone.
    static void destroy() noexcept {
        const std::unique_ptr<T> last(object);
        object = nullptr;
        gone = true;
    }

    // Destroys the thread's object as the thread ends.
    struct Reaper {
        bool armed = false;
        Reaper() = default;
        Reaper(const Reaper&) = delete;
        Reaper& operator=(const Reaper&) = delete;
        ~Reaper() { destroy(); }
    };

    static thread_local T* object;
    static thread_local bool gone;
    static thread_local Reaper reaper;
#endif

public:
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;
};

#if !defined(_WIN32)
template <typename T>
thread_local T* PerThread<T>::object = nullptr;
template <typename T>
thread_local bool PerThread<T>::gone = false;
template <typename T>
thread_local typename PerThread<T>::Reaper PerThread<T>::reaper;
#endif

}  // namespace vrel::MessageBroker
