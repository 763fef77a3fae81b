// Failures of the operating system, made on demand by interposing the calls
// the library makes: pthread_create (which std::thread calls) and getrandom
// (the random source of the UUID generator).
//  - A thread that cannot start: init fails with the system's error, nothing
//    is left behind, and the broker that was current goes on delivering.
//  - A random source that fails: the UUID call fails with the dependency's
//    text, the buffer is untouched, and a healthy source works again.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "support/Recorder.h"
#include "support/Threads.h"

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

}  // namespace
}  // namespace tmbtest
