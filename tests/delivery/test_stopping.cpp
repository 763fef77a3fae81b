// Ending a broker: the message in hand completes, queued ones are dropped,
// no thread is left behind; and the calls that may not stop a broker.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "helpers/Recorder.h"
#include "helpers/Threads.h"

namespace tmbtest {
namespace {

class Stopping : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::install();
        // Runtimes start helper threads lazily (sanitizers with the first
        // thread, Wine with the first broker's): one broker's whole life
        // first, then count.
        ASSERT_EQ(vrel_MessageBroker_init(), 0);
        ASSERT_EQ(vrel_MessageBroker_terminate(), 0);
        Recorder::clear();
        threadsBefore = threadCount();
        ASSERT_EQ(vrel_MessageBroker_init(), 0);
    }
    void TearDown() override {
        EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
#if !defined(_WIN32)
        // Under Wine, a process's thread list was seen to keep one entry
        // after both library threads had been joined; the Linux run checks.
        EXPECT_TRUE(waitForThreadCount(threadsBefore)) << "a thread was left behind: " << threadCount();
#endif
        Recorder::uninstall();
    }
    int threadsBefore = 0;
    Inbox inbox;
};

TEST_F(Stopping, TerminateFinishesTheMessageInHandAndDropsTheQueue) {
    Gate gate;
    inbox.subscribe(1, {"t"});
    inbox.subscribe(2, {"t"});
    inbox.hook = [&](const Delivery& d) {
        if (d.subscriber == 1 && d.data1 == "m1") {
            gate.block();
        }
    };
    ASSERT_EQ(vrel_MessageBroker_publish("t", "m1", ""), 0);
    gate.waitUntilBlocked();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(vrel_MessageBroker_publish("t", "queued", ""), 0);

    std::atomic<bool> terminated{false};
    std::thread host([&] {
        EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
        terminated = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(terminated) << "terminate returned while a callback was running";
    gate.open();
    host.join();
    EXPECT_EQ(inbox.deliveries(), (std::vector<Delivery>{{1, "t", "m1", ""}, {2, "t", "m1", ""}}));
#if !defined(_WIN32)
    EXPECT_TRUE(waitForThreadCount(threadsBefore));
#endif
    EXPECT_EQ(Recorder::lines().back(), "EventLoop exited");
}

TEST_F(Stopping, LibraryThreadsCarryTheirShortenedNames) {
#if defined(_WIN32)
    GTEST_SKIP() << "read from /proc; on Windows, ThreadNameWindows.ThreadsAreNamedThroughTheDebuggerException";
#endif
    ASSERT_TRUE(waitForThreadNamed("Tarnwell/MB"));
    ASSERT_TRUE(waitForThreadNamed("Tarnwell/MB/S"));
    const std::vector<std::string> names = threadNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Tarnwell/MB"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "Tarnwell/MB/S"), 1);
}

TEST_F(Stopping, IdleWatchdogAndDeliveryThreadUseNoProcessorTime) {
#if defined(_WIN32)
    GTEST_SKIP() << "finds the threads by name in /proc";
#endif
    inbox.subscribe(1, {""});
    inbox.flush();
    ASSERT_TRUE(waitForThreadNamed("Tarnwell/MB/S"));
    const long watchdogBefore = threadCpuTicks("Tarnwell/MB/S");
    const long deliveryBefore = threadCpuTicks("Tarnwell/MB");
    ASSERT_GE(watchdogBefore, 0);
    ASSERT_GE(deliveryBefore, 0);
    std::this_thread::sleep_for(1s);
    // A tick is 10 ms; polling of any kind would show in a second.
    EXPECT_LE(threadCpuTicks("Tarnwell/MB/S") - watchdogBefore, 1);
    EXPECT_LE(threadCpuTicks("Tarnwell/MB") - deliveryBefore, 1);
}

// Messages 50 µs apart keep the delivery thread awake between them (see the
// queue's watch); once they stop, it must sleep again within a watch.
TEST_F(Stopping, DeliveryThreadUsesNoProcessorTimeOncePacedTrafficStops) {
#if defined(_WIN32)
    GTEST_SKIP() << "finds the threads by name in /proc";
#endif
    inbox.subscribe(1, {"t"});
    constexpr int messages = 2000;
    for (int i = 0; i < messages; ++i) {
        std::this_thread::sleep_for(50us);
        ASSERT_EQ(vrel_MessageBroker_publish("t", "", ""), 0);
    }
    ASSERT_TRUE(inbox.waitFor(messages));
    std::this_thread::sleep_for(20ms);
    const long deliveryBefore = threadCpuTicks("Tarnwell/MB");
    ASSERT_GE(deliveryBefore, 0);
    std::this_thread::sleep_for(1s);
    EXPECT_LE(threadCpuTicks("Tarnwell/MB") - deliveryBefore, 1);
}

// init and terminate from places that could never finish them.
std::atomic<int> refusedResults{0};
std::atomic<bool> refuseArmed{false};

void stopFromLogger(const char* line) {
    if (refuseArmed && std::string(line).rfind("Removing subscriber", 0) == 0) {
        refusedResults += vrel_MessageBroker_terminate();
        refusedResults += vrel_MessageBroker_init();
    }
    if (refuseArmed && std::string(line) == "EventLoop starting") {
        refusedResults += vrel_MessageBroker_terminate();
    }
}

TEST_F(Stopping, InitAndTerminateInsideACallbackAreRefused) {
    inbox.subscribe(1, {"t"});
    std::atomic<int> results{0};
    inbox.hook = [&](const Delivery&) {
        results += vrel_MessageBroker_init() * 10;
        results += vrel_MessageBroker_terminate();
    };
    ASSERT_EQ(vrel_MessageBroker_publish("t", "", ""), 0);
    ASSERT_TRUE(inbox.waitFor(1));
    inbox.hook = nullptr;
    EXPECT_EQ(results.load(), 22);
    const std::vector<Report> reports = Recorder::reports();
    ASSERT_EQ(reports.size(), 2u);
    for (const Report& report : reports) {
        EXPECT_EQ(report.code, 2);
        EXPECT_NE(report.message.find("must not be called from a subscriber callback"), std::string::npos);
    }
    // The broker goes on delivering.
    ASSERT_EQ(vrel_MessageBroker_publish("t", "after", ""), 0);
    ASSERT_TRUE(inbox.waitFor(2));
}

TEST_F(Stopping, InitAndTerminateInsideTheLoggerAreRefusedOnEveryThread) {
    ASSERT_TRUE(Recorder::waitForLine("EventLoop starting"));  // the first broker's, before arming
    refusedResults = 0;
    refuseArmed = true;
    vrel_MessageBroker_setExternalDiagnosticLogger(stopFromLogger);
    // On a host thread, inside destroySubscriber.
    const vrel_MessageBroker_Subscriber handle{5};
    EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&handle), 0);
    EXPECT_EQ(refusedResults.load(), 4);
    // On the delivery thread of a new broker, as it starts.
    EXPECT_EQ(vrel_MessageBroker_init(), 0);
    inbox.subscribe(1, {"t"});
    ASSERT_EQ(vrel_MessageBroker_publish("t", "", ""), 0);
    ASSERT_TRUE(inbox.waitFor(1));
    refuseArmed = false;
    EXPECT_EQ(refusedResults.load(), 6);
    EXPECT_EQ(Recorder::reports().size(), 3u);
    Recorder::install();
}

}  // namespace
}  // namespace tmbtest
