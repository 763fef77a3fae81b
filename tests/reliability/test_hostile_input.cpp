// Inputs chosen to hurt: huge topics, huge fan-in and fan-out, a huge backlog.
// Each must finish in bounded time and memory.
#if defined(_WIN32)
// windows.h first: the other Windows headers build on it.
#include <windows.h>

#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#include <atomic>
#include <chrono>
#include <string>

#include "helpers/Recorder.h"

namespace tmbtest {
namespace {

// Stress tests that push extreme topics, subscriber counts and backlogs through the broker's C
// interface, then check delivery counts, order, time or memory. Callbacks write into a Tally on
// the delivery thread, and each test calls inbox.flush() before reading totals, since publishing
// only queues work. Memory figures come from the process-wide peak, which never falls, so a
// difference shows only growth beyond the highest point reached so far, earlier tests included.
long peakRssMegabytes() {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    return static_cast<long>(counters.PeakWorkingSetSize >> 20);
#else
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in kilobytes, so one division yields megabytes; the Windows counter is
    // in bytes and needs the shift by 20.
    return usage.ru_maxrss / 1024;
#endif
}

// Counts deliveries and remembers the length of the last topic, copying nothing.
struct Tally {
    // Atomic because the test thread reads these while the delivery thread may still be writing.
    std::atomic<long> count{0};
    std::atomic<std::size_t> topicLength{0};
    std::atomic<long> outOfOrder{0};
    // Starts at -1 so that a first sequence of 0 counts as in order.
    long lastSequence = -1;  // delivery thread only
    static void callback(void* userData, const char* topic, const char* data1, const char*) {
        auto* self = static_cast<Tally*>(userData);
        self->topicLength = std::char_traits<char>::length(topic);
        if (*data1 != '\0') {
            const long sequence = std::atol(data1);
            // The expectation restarts from whatever arrived: after 4, a 6 counts one error, and a
            // following 7 is in order again.
            if (sequence != self->lastSequence + 1) ++self->outOfOrder;
            self->lastSequence = sequence;
        }
        // Raised last, so a reader that sees the new count also sees this delivery's length and
        // order result.
        ++self->count;
    }
};

// The broker gets the tally's address as user data, so the tally must stay alive while callbacks
// can run. EXPECT is used because gtest's ASSERT macros cannot return from a function that yields
// a value.
vrel_MessageBroker_Subscriber tallied(Tally& tally, const std::string& topic) {
    vrel_MessageBroker_Subscriber s{};
    EXPECT_EQ(vrel_MessageBroker_createSubscriber(&s, Tally::callback, &tally), 0);
    EXPECT_EQ(vrel_MessageBroker_subscribe(&s, topic.c_str()), 0);
    return s;
}

class HostileInput : public BrokerTest {};

TEST_F(HostileInput, A16MegabyteTopicOf8MillionLevelsAgainstA1MegabyteSubscription) {
    std::string huge;
    huge.reserve(16u << 20);
    // 8,388,608 rounds of two characters fill the reserved 16 MB exactly.
    for (int i = 0; i < 8 << 20; ++i) huge += "a/";
    // The odd length, 1,048,575, makes the cut end on an "a" rather than a slash, giving 524,288
    // whole levels.
    const std::string oneMegabyte = huge.substr(0, (1u << 20) - 1);  // "a/a/.../a"
    Tally everything;
    Tally deep;
    Tally other;
    tallied(everything, "");
    tallied(deep, oneMegabyte);
    // Agrees with the published topic for the whole megabyte and differs only in the level after
    // it, so a match that stopped early would show up here.
    tallied(other, oneMegabyte + "/b");
    // Read after the strings and subscriptions exist, so their memory is not charged to
    // publishing.
    const long rssBefore = peakRssMegabytes();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(vrel_MessageBroker_publish(huge.c_str(), "", ""), 0);
    inbox.flush();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(everything.count.load(), 2);  // the message and the flush
    EXPECT_EQ(deep.count.load(), 1);
    EXPECT_EQ(deep.topicLength.load(), huge.size());
    EXPECT_EQ(other.count.load(), 0);
    EXPECT_LT(seconds, 20.0) << "matching is not linear in the topic's length";
    // The message's copy is 16 MB; matching adds no per-prefix copies.
    EXPECT_LT(peakRssMegabytes() - rssBefore, 200);
    std::cout << "[ figures  ] 16 MB topic: " << seconds << " s, peak RSS +" << peakRssMegabytes() - rssBefore
              << " MB\n";
}

TEST_F(HostileInput, OneMegabyteSubscriptionTopicsComeAndGo) {
    const std::string big(1u << 20, 'x');
    Tally tally;
    for (int round = 0; round < 20; ++round) {
        const vrel_MessageBroker_Subscriber s = tallied(tally, big + std::to_string(round));
        ASSERT_EQ(vrel_MessageBroker_publish((big + std::to_string(round) + "/leaf").c_str(), "", ""), 0);
        // Even rounds unsubscribe first; odd rounds destroy the subscriber with its subscription
        // still in place, so both ways of cleaning up are exercised.
        if (round % 2 == 0) {
            ASSERT_EQ(vrel_MessageBroker_unsubscribe(&s, (big + std::to_string(round)).c_str()), 0);
        }
        ASSERT_EQ(vrel_MessageBroker_destroySubscriber(&s), 0);
    }
    inbox.flush();
    // Only an upper bound: a subscriber may be destroyed before its message is delivered, so each
    // round adds at most one.
    EXPECT_LE(tally.count.load(), 20);
    ASSERT_EQ(vrel_MessageBroker_publish((big + "0/leaf").c_str(), "", ""), 0);
    const long before = tally.count.load();
    inbox.flush();
    EXPECT_EQ(tally.count.load(), before) << "a destroyed subscriber still receives";
}

TEST_F(HostileInput, AHundredThousandSubscribersOnOneTopic) {
    constexpr int subscribers = 100'000;
    Tally tally;
    std::vector<vrel_MessageBroker_Subscriber> handles;
    handles.reserve(subscribers);
    const auto start = std::chrono::steady_clock::now();
    // All handles share one tally, so a single publish should raise the count by 100,000.
    for (int i = 0; i < subscribers; ++i) handles.push_back(tallied(tally, "crowded"));
    ASSERT_EQ(vrel_MessageBroker_publish("crowded/topic", "", ""), 0);
    inbox.flush();
    EXPECT_EQ(tally.count.load(), subscribers);
    vrel_MessageBroker_setExternalDiagnosticLogger(nullptr);  // 100,000 removal lines
    for (const auto& handle : handles) ASSERT_EQ(vrel_MessageBroker_destroySubscriber(&handle), 0);
    Recorder::install();
    ASSERT_EQ(vrel_MessageBroker_publish("crowded/topic", "", ""), 0);
    inbox.flush();
    // Unchanged from the first publish: none of the destroyed subscribers was called again.
    EXPECT_EQ(tally.count.load(), subscribers);
    std::cout << "[ figures  ] 100,000 subscribers on one topic: created, delivered and destroyed in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
}

TEST_F(HostileInput, ABacklogOfAMillionMessagesBehindASlowCallbackDrainsInOrder) {
#if defined(_WIN32)
    constexpr long messages = 200'000;  // Wine's heap makes a million take minutes
#else
    constexpr long messages = 1'000'000;
#endif
    Gate gate;
    inbox.subscribe(1, {"hold"});
    // Holds the delivery thread inside the callback, so everything published afterwards piles up
    // in the queue.
    inbox.hook = [&](const Delivery&) { gate.block(); };
    Tally tally;
    tallied(tally, "backlog");
    ASSERT_EQ(vrel_MessageBroker_publish("hold", "", ""), 0);
    // Without this wait, early messages could be delivered while later ones are still being
    // published, and the backlog would never reach full size.
    gate.waitUntilBlocked();
    const long rssBefore = peakRssMegabytes();
    for (long i = 0; i < messages; ++i) {
        // The loop index travels as data1, the sequence number that Tally checks.
        ASSERT_EQ(vrel_MessageBroker_publish("backlog", std::to_string(i).c_str(), ""), 0);
    }
    const long rssQueued = peakRssMegabytes() - rssBefore;
    const auto start = std::chrono::steady_clock::now();
    gate.open();
    inbox.flush();
    // The tally subscribes to "backlog" alone, so neither "hold" nor the flush adds to this count.
    EXPECT_EQ(tally.count.load(), messages);
    EXPECT_EQ(tally.outOfOrder.load(), 0);
    std::cout << "[ figures  ] " << messages << " queued messages: +" << rssQueued << " MB while queued, drained in "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
}

}  // namespace
}  // namespace tmbtest
