/*
 * Routes the operators new and delete defined here through one allocate and one release, so that a
 * single live count covers the plain, array, aligned and nothrow forms. Arming stores which thread
 * is meant and then a countdown; allocate lowers it for that thread only and throws when the k-th
 * allocation comes. The armed state is shared by the whole process, so one failure can be pending
 * at a time, and arming again replaces it.
 */
#include "reliability/AllocationFaults.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tmbtest::faults {
namespace {

// With k = 3, two counted allocations succeed and take it to 2 and 1; the third finds 1, leaves 0
// and throws, so a failure fires once and disarms itself.
std::atomic<long> countdown{0};  // 0: disarmed
std::atomic<bool> onlyDelivery{false};
std::atomic<pthread_t> armingThread{};
std::atomic<bool> hasFired{false};
std::atomic<long> live{0};
// Counts allocations only and is not lowered by a free, so the difference of two readings is what
// the thread allocated in between.
thread_local long madeHere = 0;

bool counts() {
    if (!onlyDelivery.load()) return pthread_equal(pthread_self(), armingThread.load()) != 0;
    // Linux limits a thread name to 16 bytes, terminator included. The delivery thread is known by
    // its name alone, so what it allocates before it is named does not count.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::strcmp(name, "Tarnwell/MB") == 0;
}

void* allocate(std::size_t size, std::size_t alignment) {
    if (countdown.load(std::memory_order_relaxed) > 0 && counts()) {
        if (countdown.fetch_sub(1) == 1) {
            hasFired = true;
            throw std::bad_alloc();
        }
    }
    // malloc(0) may return null, which would be mistaken for exhausted memory below.
    if (size == 0) size = 1;
    // The plain forms pass alignment 0 and so get malloc. aligned_alloc gets a size rounded up to
    // a multiple of the alignment: 100 bytes at 64 become 128.
    void* memory = alignment > alignof(std::max_align_t)
                       ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                       : std::malloc(size);
    if (memory == nullptr) throw std::bad_alloc();
    live.fetch_add(1, std::memory_order_relaxed);
    ++madeHere;
    return memory;
}

void release(void* memory) noexcept {
    // Deleting null is legal and must not lower the live count, as nothing was counted for it.
    if (memory == nullptr) return;
    live.fetch_sub(1, std::memory_order_relaxed);
    std::free(memory);
}

}  // namespace

void failAllocation(long k, bool deliveryThread) {
    hasFired = false;
    onlyDelivery = deliveryThread;
    armingThread = pthread_self();
    // Set last, because a positive value is what arms the fault: the thread choice must already be
    // in place when allocate sees it.
    countdown = k;
}

void disarm() { countdown = 0; }
bool fired() { return hasFired.load(); }
long liveAllocations() { return live.load(); }
long allocationsOnThisThread() { return madeHere; }

}  // namespace tmbtest::faults

using tmbtest::faults::allocate;
using tmbtest::faults::release;

void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // These forms report failure as null, and an exception leaving a noexcept function would end
    // the process, so the injected failure is caught here too.
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
// Size and alignment are ignored here and below: free takes memory from both malloc and
// aligned_alloc and needs neither.
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { release(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { release(memory); }
