// Interleavings forced at the library's hand-over points (support/HandOver.h,
// built with TMB_INTERLEAVE): the windows of a few instructions in which a
// removal, a creation or the watchdog meets the delivery thread, held open
// for as long as each test needs.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "helpers/Recorder.h"
#include "support/HandOver.h"
#include "support/Supervisor.h"

namespace tmbtest {
namespace {

using vrel::MessageBroker::HandOver;
namespace interleave = vrel::MessageBroker::interleave;
using Clock = std::chrono::steady_clock;

// Removes every action at the end of a test, whatever way it ends.
struct Actions {
    Actions() = default;
    Actions(const Actions&) = delete;
    Actions& operator=(const Actions&) = delete;
    ~Actions() { interleave::clearActions(); }
    void set(HandOver point, std::function<void()> action) { interleave::setAction(point, std::move(action)); }
};

bool waitUntil(const std::atomic<bool>& flag) {
    const auto deadline = Clock::now() + patience;
    while (!flag && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return flag;
}

class Interleavings : public BrokerTest {
protected:
    Actions actions;
};

// K's callback lets a host thread destroy V and waits until that destroy has
// marked V (it then waits for the message in hand); K destroys V itself. V
// is later than K in the message and must not be called for it.
TEST_F(Interleavings, ACallbackDestroyAfterAHostThreadsMarkSkipsTheSubscriberForTheRestOfTheMessage) {
    std::atomic<bool> hostMarked{false};
    std::atomic<bool> hostReturned{false};
    std::atomic<bool> destroyedByK{false};
    std::atomic<std::thread::id> deliveryThread{};
    std::thread host;
    std::promise<void> hostStarted;
    actions.set(HandOver::registryMark, [&] {
        if (std::this_thread::get_id() != deliveryThread.load()) hostMarked = true;
    });
    vrel_MessageBroker_Subscriber v{};
    inbox.subscribe(0, {"t"});  // K
    v = inbox.subscribe(1, {"t"});
    inbox.hook = [&](const Delivery& d) {
        if (d.topic != "t") return;
        if (d.subscriber == 1) {
            EXPECT_FALSE(destroyedByK) << "V called after K destroyed it";
            return;
        }
        deliveryThread = std::this_thread::get_id();
        host = std::thread([&] {
            EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&v), 0);
            hostReturned = true;
        });
        hostStarted.set_value();
        ASSERT_TRUE(waitUntil(hostMarked));
        EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&v), 0);
        destroyedByK = true;
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(hostReturned) << "the host's destroy returned while the message was in hand";
    };
    ASSERT_EQ(vrel_MessageBroker_publish("t", "m1", ""), 0);
    ASSERT_EQ(hostStarted.get_future().wait_for(patience), std::future_status::ready);
    host.join();
    inbox.flush();
    EXPECT_EQ(inbox.order(), (std::vector<int>{0})) << "V was called for the message in hand";
}

// The same race the other way round: K's destroy marks first, then a host
// thread destroys V while K's callback still runs. V is skipped, the host
// waits for the message, and V is erased once.
TEST_F(Interleavings, AHostDestroyAfterACallbacksMarkWaitsAndTheSubscriberStaysSkipped) {
    std::atomic<bool> hostReturned{false};
    std::thread host;
    vrel_MessageBroker_Subscriber v{};
    inbox.subscribe(0, {"t"});
    v = inbox.subscribe(1, {"t"});
    inbox.hook = [&](const Delivery& d) {
        if (d.topic != "t" || d.subscriber != 0 || d.data1 != "m1") return;
        EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&v), 0);
        host = std::thread([&] {
            EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&v), 0);
            hostReturned = true;
        });
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(hostReturned);
    };
    ASSERT_EQ(vrel_MessageBroker_publish("t", "m1", ""), 0);
    ASSERT_EQ(vrel_MessageBroker_publish("t", "m2", ""), 0);
    inbox.flush();
    host.join();
    EXPECT_EQ(inbox.order(), (std::vector<int>{0, 0}));
}

void countCall(void* count, const char*, const char*, const char*) { ++*static_cast<std::atomic<int>*>(count); }

// A creation while the delivery thread sits between reading the versions
// and using its kept match: the next message still reaches the new
// subscriber, whose id was subscribed before it was created.
TEST_F(Interleavings, ACreationBetweenTheVersionReadAndTheKeptMatchReachesTheNextMessage) {
    std::atomic<int> lateCalls{0};
    std::atomic<bool> created{false};
    std::atomic<int> passes{0};
    inbox.subscribe(0, {"t"});
    vrel_MessageBroker_Subscriber late{1};
    ASSERT_EQ(vrel_MessageBroker_subscribe(&late, "t"), 0);
    ASSERT_EQ(vrel_MessageBroker_publish("t", "warm", ""), 0);
    ASSERT_TRUE(inbox.waitFor(1));
    // The next delivery stops after its version read until the creation
    // has returned.
    actions.set(HandOver::dispatchVersions, [&] {
        if (++passes == 1) waitUntil(created);
    });
    ASSERT_EQ(vrel_MessageBroker_publish("t", "raced", ""), 0);
    while (passes.load() == 0) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(vrel_MessageBroker_createSubscriber(&late, countCall, &lateCalls), 0);
    ASSERT_EQ(late.id, 1);
    created = true;
    ASSERT_EQ(vrel_MessageBroker_publish("t", "after", ""), 0);
    ASSERT_TRUE(inbox.waitFor(3));
    inbox.flush();
    // "raced" may or may not reach it (its delivery began before the
    // creation); "after" must.
    EXPECT_GE(lateCalls.load(), 1);
    EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&late), 0);
}

// The delivery thread has announced its sleep on an empty queue and is
// held before it looks at the tail once more; a message is published
// meanwhile, whose publisher finds the announcement. The message is
// delivered: neither side sleeps through the other.
TEST_F(Interleavings, APublishWhileTheDeliveryThreadAnnouncesItsSleepIsDelivered) {
    inbox.subscribe(0, {"t"});
    std::atomic<bool> held{false};
    std::atomic<bool> published{false};
    std::atomic<bool> armed{true};
    actions.set(HandOver::consumerSleep, [&] {
        if (!armed.exchange(false)) return;
        held = true;
        waitUntil(published);
    });
    // Once this is delivered the queue is empty, and the delivery thread
    // announces its sleep.
    ASSERT_EQ(vrel_MessageBroker_publish("t", "first", ""), 0);
    ASSERT_TRUE(waitUntil(held));
    ASSERT_EQ(vrel_MessageBroker_publish("t", "while announcing", ""), 0);
    published = true;
    ASSERT_TRUE(inbox.waitFor(2)) << "the wake-up was lost";
    EXPECT_EQ(inbox.deliveries(), (std::vector<Delivery>{{0, "t", "first", ""}, {0, "t", "while announcing", ""}}));
}

const std::string warning = "WARNING: Callbacks are taking longer than 100ms\n";

class WatchdogInterleavings : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::install();
        std::this_thread::sleep_for(50ms);  // let the watchdog reach its idle wait
    }
    void TearDown() override {
        stop = true;
        supervisor.reset();
        interleave::clearActions();
        Recorder::uninstall();
    }
    std::atomic<bool> stop{false};
    vrel::MessageBroker::DeliverySequence deliveries;
    std::unique_ptr<vrel::MessageBroker::Supervisor> supervisor =
        std::make_unique<vrel::MessageBroker::Supervisor>(deliveries, stop, nullptr);
};

// The watchdog sees a 20 ms delivery running, and then its clock read is
// held up for 150 ms (as a preempted thread's would be). The delivery has
// lasted 20 ms: no warning.
TEST_F(WatchdogInterleavings, AClockReadHeldUpAfterSeeingADeliveryRunningNeverWarnsEarly) {
    std::atomic<bool> held{false};
    std::atomic<int> holds{0};
    interleave::setAction(HandOver::watchdogClock, [&] {
        if (++holds != 1) return;
        held = true;
        std::this_thread::sleep_for(150ms);
    });
    const auto start = Clock::now();
    supervisor->deliveryStarted();
    ASSERT_TRUE(waitUntil(held));
    std::this_thread::sleep_until(start + 20ms);
    supervisor->deliveryFinished();
    const auto took = Clock::now() - start;
    std::this_thread::sleep_for(400ms);
    ASSERT_LT(took, 90ms) << "the machine was too slow for this test to mean anything";
    EXPECT_EQ(Recorder::countLines(warning), 0) << "a warning for a delivery of under 100 ms";
}

// The watchdog sees a 150 ms delivery running and is held up for 300 ms
// before it claims it: the delivery ends unclaimed while the watchdog is
// away, so the delivery thread counts its one warning; no second one from
// the time the watchdog was held.
TEST_F(WatchdogInterleavings, ADeliveryEndingBeforeTheWatchdogClaimsItGetsExactlyItsWarnings) {
    std::atomic<bool> held{false};
    std::atomic<int> holds{0};
    interleave::setAction(HandOver::watchdogSeen, [&] {
        if (++holds != 1) return;
        held = true;
        std::this_thread::sleep_for(300ms);
    });
    const auto start = Clock::now();
    supervisor->deliveryStarted();
    ASSERT_TRUE(waitUntil(held));
    std::this_thread::sleep_until(start + 150ms);
    supervisor->deliveryFinished();
    const auto took = Clock::now() - start;
    ASSERT_TRUE(Recorder::waitForLine(warning, 1));
    std::this_thread::sleep_for(300ms);
    ASSERT_LT(took, 195ms) << "the machine was too slow for this test to mean anything";
    EXPECT_EQ(Recorder::countLines(warning), 1);
}

// A 130 ms delivery begins right after a look of the watchdog that found
// nothing running, and the watchdog wakes 40 ms late from its next sleep
// (the system ran its thread late): it still finds the delivery running,
// and warns once.
TEST_F(WatchdogInterleavings, ADeliveryOfAFullPeriodIsFoundByAWatchdogRunLate) {
    // A short delivery the watchdog times: from its end on, it looks
    // periodically.
    supervisor->deliveryStarted();
    std::this_thread::sleep_for(20ms);
    supervisor->deliveryFinished();
    std::this_thread::sleep_for(5ms);
    std::atomic<int> wakes{0};
    std::atomic<bool> looked{false};
    interleave::setAction(HandOver::watchdogWake, [&] {
        const int wake = ++wakes;
        if (wake == 1) looked = true;
        if (wake == 2) std::this_thread::sleep_for(40ms);
    });
    ASSERT_TRUE(waitUntil(looked));
    std::this_thread::sleep_for(1ms);  // the look after the wake-up: nothing runs
    const auto start = Clock::now();
    supervisor->deliveryStarted();
    std::this_thread::sleep_until(start + 130ms);
    supervisor->deliveryFinished();
    const auto took = Clock::now() - start;
    std::this_thread::sleep_for(300ms);
    ASSERT_LT(took, 195ms) << "the machine was too slow for this test to mean anything";
    EXPECT_EQ(Recorder::countLines(warning), 1) << "a delivery of over 100 ms went unseen";
}

// Every clock read and every look of the watchdog is held up a little, over
// and over: a 250 ms delivery still warns exactly twice, and not before
// 100 ms.
TEST_F(WatchdogInterleavings, AWatchdogHeldUpAtEveryLookStillWarnsOncePerFullPeriod) {
    std::atomic<int> passes{0};
    const auto hold = [&] { std::this_thread::sleep_for(std::chrono::milliseconds(++passes % 3 * 15)); };
    interleave::setAction(HandOver::watchdogClock, hold);
    interleave::setAction(HandOver::watchdogLook, hold);
    const auto start = Clock::now();
    supervisor->deliveryStarted();
    std::this_thread::sleep_until(start + 250ms);
    supervisor->deliveryFinished();
    const auto took = Clock::now() - start;
    ASSERT_TRUE(Recorder::waitForLine(warning, 1));
    std::this_thread::sleep_for(300ms);
    const int expected = static_cast<int>(took / 100ms);
    EXPECT_GE(Recorder::countLines(warning), expected - (took % 100ms < 10ms ? 1 : 0));
    EXPECT_LE(Recorder::countLines(warning), expected);
}

}  // namespace
}  // namespace tmbtest
