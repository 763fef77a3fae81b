// One object of type T per thread, created on demand and destroyed when its
// thread ends.
//
// On Windows the object lives in fiber-local storage, whose callback destroys
// it at thread end. C++ thread_local is not used there: with MinGW's emulated
// thread-local storage the memory of such an object is freed before its
// destructor runs, and the destructor then writes into memory that another
// thread may already own (seen as a zero byte in the middle of other threads'
// UUID texts).
#pragma once

#include <memory>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vrel::MessageBroker {

template <typename T>
class PerThread {
public:
#if defined(_WIN32)
    PerThread() : slot(FlsAlloc(&PerThread::destroy)) {}
    ~PerThread() {
        if (slot != FLS_OUT_OF_INDEXES) FlsFree(slot);
    }
    T* get() const noexcept { return slot == FLS_OUT_OF_INDEXES ? nullptr : static_cast<T*>(FlsGetValue(slot)); }
    void set(std::unique_ptr<T> value) {
        if (slot == FLS_OUT_OF_INDEXES || !FlsSetValue(slot, value.get())) {
            throw std::runtime_error("no fiber-local storage for the thread's generator");
        }
        static_cast<void>(value.release());  // owned by the slot; destroy() frees it
    }

private:
    static void WINAPI destroy(void* value) { std::unique_ptr<T> owned(static_cast<T*>(value)); }
    DWORD slot;
#else
    PerThread() = default;
    T* get() const noexcept { return value.get(); }
    void set(std::unique_ptr<T> fresh) { value = std::move(fresh); }

private:
    static thread_local std::unique_ptr<T> value;
#endif

public:
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;
};

#if !defined(_WIN32)
template <typename T>
thread_local std::unique_ptr<T> PerThread<T>::value;
#endif

}  // namespace vrel::MessageBroker
