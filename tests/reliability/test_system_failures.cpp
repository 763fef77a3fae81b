// Failures of the operating system, made on demand by interposing the calls
// the library makes: pthread_create (which std::thread calls), getrandom
// (the random source of the UUID generator), pthread_mutex_lock (which
// std::mutex calls) and pthread_rwlock_rdlock (which std::shared_mutex
// calls for a shared lock).
//  - A thread that cannot start: init fails with the system's error, nothing
//    is left behind, and the broker that was current goes on delivering.
//  - A random source that fails: the UUID call fails with the dependency's
//    text, the buffer is untouched, and a healthy source works again.
//  - Locks that fail on the delivery thread: the message being delivered
//    is dropped, and delivery goes on with the next.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "helpers/Recorder.h"
#include "helpers/Threads.h"

namespace {

// 0: no failure; n: the n-th pthread_create from now fails with EAGAIN.
std::atomic<int> failCreateAt{0};

}  // namespace

// Default visibility: the interposer must be in the dynamic symbol table for
// libstdc++'s call to find it.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                     void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const int countdown = failCreateAt.load();
    if (countdown > 0 && failCreateAt.fetch_sub(1) == 1) return EAGAIN;
    return real(thread, attr, start, arg);
}

namespace {
std::atomic<bool> randomSourceFails{false};
}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    using Get = ssize_t (*)(void*, size_t, unsigned int);
    static const auto real = reinterpret_cast<Get>(dlsym(RTLD_NEXT, "getrandom"));
    if (randomSourceFails) {
        errno = EIO;
        return -1;
    }
    return real(buffer, length, flags);
}

// ThreadSanitizer intercepts pthread_mutex_lock itself and would not see
// the locks this interposer passes on: not built there.
#if defined(__SANITIZE_THREAD__)
#define TMB_INTERPOSE_MUTEX 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TMB_INTERPOSE_MUTEX 0
#endif
#endif
#ifndef TMB_INTERPOSE_MUTEX
#define TMB_INTERPOSE_MUTEX 1
#endif

#if TMB_INTERPOSE_MUTEX
namespace {

std::atomic<bool> deliveryLocksFail{false};
using Lock = int (*)(pthread_mutex_t*);
std::atomic<Lock> realLock{nullptr};
using SharedLock = int (*)(pthread_rwlock_t*);
std::atomic<SharedLock> realSharedLock{nullptr};

bool onDeliveryThread() {
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return std::strcmp(name, "Tarnwell/MB") == 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* mutex) {
    Lock real = realLock.load(std::memory_order_relaxed);
    if (real == nullptr) {
        real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        realLock.store(real, std::memory_order_relaxed);
    }
    if (deliveryLocksFail.load(std::memory_order_relaxed) && onDeliveryThread()) return EINVAL;
    return real(mutex);
}

// EDEADLK: the one failure std::shared_mutex reports rather than asserts.
extern "C" __attribute__((visibility("default"))) int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
    SharedLock real = realSharedLock.load(std::memory_order_relaxed);
    if (real == nullptr) {
        real = reinterpret_cast<SharedLock>(dlsym(RTLD_NEXT, "pthread_rwlock_rdlock"));
        realSharedLock.store(real, std::memory_order_relaxed);
    }
    if (deliveryLocksFail.load(std::memory_order_relaxed) && onDeliveryThread()) return EDEADLK;
    return real(lock);
}
#endif

namespace tmbtest {
namespace {

TEST(RandomSourceFailure, UuidFailsWithTheDependencysTextAndRecovers) {
    Recorder::install();
    char buffer[40];
    ASSERT_EQ(vrel_MessageBroker_makeUUIDv4(buffer), 0);
    std::memset(buffer, '#', sizeof buffer);
    randomSourceFails = true;
    EXPECT_EQ(vrel_MessageBroker_makeUUIDv4(buffer), 2);
    randomSourceFails = false;
    EXPECT_EQ(Recorder::reports(), (std::vector<Report>{{2, "getrandom"}}));
    for (char c : buffer) EXPECT_EQ(c, '#') << "the buffer was written";
    EXPECT_EQ(vrel_MessageBroker_makeUUIDv4(buffer), 0);
    EXPECT_EQ(std::strlen(buffer), 36u);
    Recorder::uninstall();
}

class ThreadStartFailure : public BrokerTest {};

TEST_F(ThreadStartFailure, EitherThreadFailingLeavesThePreviousBrokerCurrent) {
    inbox.subscribe(1, {"t"});
    inbox.flush();
    const int threadsBefore = threadCount();
    for (int which : {1, 2}) {  // 1: the watchdog thread, 2: the delivery thread
        SCOPED_TRACE(which == 1 ? "watchdog thread" : "delivery thread");
        Recorder::clear();
        failCreateAt = which;
        EXPECT_EQ(vrel_MessageBroker_init(), 2);
        EXPECT_EQ(failCreateAt.load(), 0) << "the thread was not started through pthread_create";
        ASSERT_EQ(Recorder::reports().size(), 1u);
        EXPECT_EQ(Recorder::reports()[0].code, 2);
        EXPECT_NE(Recorder::reports()[0].message.find(std::strerror(EAGAIN)), std::string::npos)
            << Recorder::reports()[0].message;
        EXPECT_TRUE(waitForThreadCount(threadsBefore)) << threadCount();
        // Still the old broker: its subscriber receives, ids go on from 2.
        inbox.clear();
        ASSERT_EQ(vrel_MessageBroker_publish("t", "still here", ""), 0);
        ASSERT_TRUE(inbox.waitFor(1));
        EXPECT_EQ(inbox.deliveries()[0].data1, "still here");
    }
}

#if TMB_INTERPOSE_MUTEX
// A logger that takes no lock, since the delivery thread's locks fail.
constexpr int maxLines = 64;
char lockFreeLines[maxLines][160];
std::atomic<int> lineCount{0};
void lockFreeLogger(const char* line) {
    const int at = lineCount.load();
    if (at == maxLines) return;
    std::snprintf(lockFreeLines[at], sizeof lockFreeLines[at], "%s", line);
    lineCount.store(at + 1);  // one thread logs at a time in this test
}
std::vector<std::string> loggedLines() {
    std::vector<std::string> lines;
    for (int i = 0; i < lineCount.load(); ++i) lines.emplace_back(lockFreeLines[i]);
    return lines;
}

class DeliveryFailure : public BrokerTest {};

TEST_F(DeliveryFailure, ALockThatFailsDropsTheMessageInHandAndDeliveryGoesOn) {
    inbox.subscribe(1, {"t"});
    inbox.flush();
    lineCount = 0;
    vrel_MessageBroker_setExternalDiagnosticLogger(lockFreeLogger);
    // Every lock the delivery thread takes from now on fails: the
    // subscription table's, to match the message, first of all.
    deliveryLocksFail = true;
    ASSERT_EQ(vrel_MessageBroker_publish("t", "lost", ""), 0);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (lineCount < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // room for any line that should not come
    deliveryLocksFail = false;
    Recorder::install();
    const std::string matching = std::system_error(EDEADLK, std::generic_category()).what();
    EXPECT_EQ(loggedLines(), (std::vector<std::string>{"EventLoop dropped a message: " + matching}));
    EXPECT_EQ(inbox.size(), 0u);
    EXPECT_TRUE(Recorder::reports().empty()) << "the delivery thread reports nothing";

    // The loop went on: the next message is delivered.
    ASSERT_EQ(vrel_MessageBroker_publish("t", "after", ""), 0);
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.deliveries(), (std::vector<Delivery>{{1, "t", "after", ""}}));
    EXPECT_TRUE(Recorder::reports().empty());
}
#endif

}  // namespace
}  // namespace tmbtest
