// Every allocation of every operation made to fail in turn: each run either
// succeeds or returns 2 with the allocation failure's text, leaks nothing,
// and leaves the library working.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TarnwellMessageBroker.h"
#include "TarnwellMessageBroker.hpp"
#include "broker/Broker.h"
#include "interface/LibraryState.h"
#include "reliability/AllocationFaults.h"

namespace tmbtest {
namespace {

using namespace std::chrono_literals;

// Hooks that record without allocating, so that they never take part.
std::atomic<int> reportCount{0};
std::atomic<int> lastCode{0};
char lastMessage[128];
std::atomic<int> exitedLines{0};
std::atomic<int> droppedLines{0};
char droppedLine[128];

void onError(vrel_MessageBroker_Ret code, const char* message) {
    std::strncpy(lastMessage, message, sizeof lastMessage - 1);
    lastCode = code;
    ++reportCount;
}

void onLog(const char* line) {
    if (std::strcmp(line, "EventLoop exited") == 0) ++exitedLines;
    if (std::strncmp(line, "EventLoop dropped a message", 27) == 0) {
        std::strncpy(droppedLine, line, sizeof droppedLine - 1);
        ++droppedLines;
    }
}

std::atomic<int> received[4];
void count(void* userData, const char*, const char*, const char*) {
    ++received[reinterpret_cast<std::intptr_t>(userData)];
}

void* slot(int index) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(index)); }

// Subscriber 1's callback for the removal inside a callback: on "kill" it
// destroys `victim`, and counts like `count` otherwise.
vrel_MessageBroker_Subscriber victim{-1};
std::atomic<int> killResult{-1};
void killer(void*, const char*, const char* data1, const char*) {
    ++received[1];
    if (std::strcmp(data1, "kill") == 0) killResult = vrel_MessageBroker_destroySubscriber(&victim);
}

// What the current broker's table holds: topics and subscribers with topics.
vrel::MessageBroker::SubscriptionTable::Size tableSize() {
    return vrel::MessageBroker::currentBroker()->subscriptions().size();
}

bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Publishes to slot 3's topic and waits for it: everything before is delivered.
void flush() {
    const int before = received[3];
    ASSERT_EQ(vrel_MessageBroker_publish("flush", "", ""), 0);
    ASSERT_TRUE(waitUntil([&] { return received[3] > before; })) << "delivery stalled";
}

vrel_MessageBroker_Subscriber subscriber(int index, const char* topic) {
    vrel_MessageBroker_Subscriber handle{-1};
    EXPECT_EQ(vrel_MessageBroker_createSubscriber(&handle, count, slot(index)), 0);
    if (topic != nullptr) {
        EXPECT_EQ(vrel_MessageBroker_subscribe(&handle, topic), 0);
    }
    return handle;
}

void startBroker() {
    ASSERT_EQ(vrel_MessageBroker_init(), 0);
    static_cast<void>(subscriber(3, "flush"));  // id 0
}

const std::string longTopic(120, 't');  // too long for the message's inline buffer

struct Case {
    const char* name;
    std::function<void()> setUp;         // runs without faults
    std::function<int()> operation;      // runs with the k-th allocation failing
    std::function<void()> afterFailure;  // the library must still behave
    bool deliveryThread = false;
    // After a run that succeeded although an allocation failed: the failure
    // was absorbed. Empty: no run may absorb a failure.
    std::function<void()> afterAbsorbed = nullptr;
    // After a run in which no allocation failed, before the broker goes.
    std::function<void()> afterSuccess = nullptr;
};

class AllocationFailures : public ::testing::Test {
protected:
    void SetUp() override {
        vrel_MessageBroker_setErrorHandler(onError);
        vrel_MessageBroker_setExternalDiagnosticLogger(onLog);
        char warm[37];
        vrel_MessageBroker_makeUUIDv4(warm);  // this thread's generator stays
        // And so does its publishing state, made at its first publish.
        ASSERT_EQ(vrel_MessageBroker_init(), 0);
        ASSERT_EQ(vrel_MessageBroker_publish("warm", "", ""), 0);
        ASSERT_EQ(vrel_MessageBroker_terminate(), 0);
    }
    void TearDown() override {
        vrel_MessageBroker_terminate();
        vrel_MessageBroker_setErrorHandler(nullptr);
        vrel_MessageBroker_setExternalDiagnosticLogger(nullptr);
    }

    // Returns the number of allocations the operation makes.
    int sweep(const Case& c) {
        for (int k = 1; k < 200; ++k) {
            const long liveBefore = faults::liveAllocations();
            for (auto& r : received) r = 0;
            c.setUp();
            reportCount = 0;
            exitedLines = 0;
            faults::failAllocation(k, c.deliveryThread);
            const int result = c.operation();
            const bool hit = faults::fired();
            faults::disarm();
            if (!hit) {
                EXPECT_EQ(result, 0) << c.name << ": k=" << k << " without a failure";
                EXPECT_EQ(reportCount.load(), 0) << c.name;
                if (c.afterSuccess) c.afterSuccess();
                vrel_MessageBroker_terminate();
                EXPECT_EQ(faults::liveAllocations(), liveBefore) << c.name << ": leak";
                return k - 1;
            }
            if (result == 0 && c.afterAbsorbed) {
                c.afterAbsorbed();
            } else if (!c.deliveryThread) {
                EXPECT_EQ(result, 2) << c.name << ": k=" << k;
                EXPECT_EQ(reportCount.load(), 1) << c.name << ": k=" << k;
                EXPECT_EQ(lastCode.load(), 2) << c.name;
                EXPECT_STREQ(lastMessage, std::bad_alloc().what()) << c.name << ": k=" << k;
                c.afterFailure();
            } else {
                c.afterFailure();
            }
            EXPECT_EQ(vrel_MessageBroker_terminate(), 0) << c.name;
            EXPECT_EQ(faults::liveAllocations(), liveBefore) << c.name << ": leak at k=" << k;
            if (::testing::Test::HasFailure()) return -1;
        }
        ADD_FAILURE() << c.name << " never succeeded";
        return -1;
    }

    void report(const char* name, int sites) {
        std::cout << "[ figures  ] " << name << ": " << sites << " allocation site(s) swept\n";
    }
};

TEST_F(AllocationFailures, InitKeepsThePreviousBroker) {
    const Case c{"init",
                 [] {
                     startBroker();
                     static_cast<void>(subscriber(1, "t"));
                 },
                 [] { return static_cast<int>(vrel_MessageBroker_init()); },
                 [] {
                     ASSERT_EQ(vrel_MessageBroker_publish("t", "", ""), 0);
                     flush();
                     EXPECT_EQ(received[1].load(), 1) << "the previous broker is no longer current";
                 },
                 false};
    // No run may absorb a failure: taking the replaced broker apart (its
    // stop included) allocates nothing, so every failing allocation is the
    // new broker's, and init returns 2.
    const int sites = sweep(c);
    EXPECT_GE(sites, 4);  // the broker, the watchdog, two thread starts
    report(c.name, sites);
}

TEST_F(AllocationFailures, CreateSubscriberLeavesTheHandleAndUsesUpTheId) {
    static vrel_MessageBroker_Subscriber handle;
    const Case c{"createSubscriber", [] { startBroker(); },
                 [] {
                     handle.id = -99;
                     return static_cast<int>(vrel_MessageBroker_createSubscriber(&handle, count, slot(1)));
                 },
                 [] {
                     EXPECT_EQ(handle.id, -99);
                     const vrel_MessageBroker_Subscriber next = subscriber(1, "t");
                     EXPECT_EQ(next.id, 2) << "the failed creation used id 1";
                     ASSERT_EQ(vrel_MessageBroker_publish("t", "", ""), 0);
                     flush();
                     EXPECT_EQ(received[1].load(), 1);
                 }};
    report(c.name, sweep(c));
}

TEST_F(AllocationFailures, SubscribeCanBeRepeatedAndDeliversOnce) {
    static vrel_MessageBroker_Subscriber handle;
    const Case c{"subscribe",
                 [] {
                     startBroker();
                     handle = subscriber(1, nullptr);
                 },
                 [] { return static_cast<int>(vrel_MessageBroker_subscribe(&handle, longTopic.c_str())); },
                 [] {
                     // The pair is whole or absent: "flush" alone is left.
                     EXPECT_EQ(tableSize().topics, 1u);
                     EXPECT_EQ(tableSize().subscribers, 1u);
                     EXPECT_EQ(vrel_MessageBroker_subscribe(&handle, longTopic.c_str()), 0);
                     ASSERT_EQ(vrel_MessageBroker_publish(longTopic.c_str(), "", ""), 0);
                     flush();
                     EXPECT_EQ(received[1].load(), 1);
                     // So destroying the subscriber removes every trace of it.
                     EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&handle), 0);
                     EXPECT_EQ(tableSize().topics, 1u);
                     EXPECT_EQ(tableSize().subscribers, 1u);
                 }};
    const int sites = sweep(c);
    EXPECT_GE(sites, 3);
    report(c.name, sites);
}

TEST_F(AllocationFailures, UnsubscribeAllocatesNothing) {
    static vrel_MessageBroker_Subscriber handle;
    const Case c{"unsubscribe",
                 [] {
                     startBroker();
                     handle = subscriber(1, "t");
                 },
                 [] { return static_cast<int>(vrel_MessageBroker_unsubscribe(&handle, "t")); }, [] {}};
    EXPECT_EQ(sweep(c), 0);
    report(c.name, 0);
}

// Once its arguments pass the checks, a removal allocates nothing, so it
// cannot fail half-way: on a host thread, inside a callback, and through
// the C++ wrapper's destructor. With many topics, the removal empties most
// of the topic index, which must not shrink on this path.
TEST_F(AllocationFailures, DestroySubscriberAllocatesNothingAndRemovesWholly) {
    static vrel_MessageBroker_Subscriber handle;
    for (const int topics : {1, 200}) {
        SCOPED_TRACE(std::to_string(topics) + " topic(s)");
        const auto setUp = [topics] {
            startBroker();
            handle = subscriber(1, "t");
            for (int i = 1; i < topics; ++i) {
                ASSERT_EQ(vrel_MessageBroker_subscribe(&handle, ("t/" + std::to_string(i)).c_str()), 0);
            }
        };

        setUp();
        const long before = faults::allocationsOnThisThread();
        ASSERT_EQ(vrel_MessageBroker_destroySubscriber(&handle), 0);
        EXPECT_EQ(faults::allocationsOnThisThread() - before, 0) << "allocations made by destroySubscriber";
        EXPECT_EQ(tableSize().topics, 1u);
        ASSERT_EQ(vrel_MessageBroker_terminate(), 0);

        const Case c{"destroySubscriber",
                     setUp,
                     [] { return static_cast<int>(vrel_MessageBroker_destroySubscriber(&handle)); },
                     [] {},
                     false,
                     nullptr,
                     [] {
                         EXPECT_EQ(vrel_MessageBroker_publish("t", "", ""), 0);
                         flush();
                         EXPECT_EQ(received[1].load(), 0);
                         EXPECT_EQ(tableSize().topics, 1u);
                     }};
        EXPECT_EQ(sweep(c), 0);
        report(c.name, 0);
    }
}

TEST_F(AllocationFailures, DestroySubscriberInsideACallbackAllocatesNothing) {
    const Case c{"destroySubscriber in a callback",
                 [] {
                     startBroker();
                     vrel_MessageBroker_Subscriber handle{-1};
                     ASSERT_EQ(vrel_MessageBroker_createSubscriber(&handle, killer, nullptr), 0);
                     ASSERT_EQ(vrel_MessageBroker_subscribe(&handle, "t"), 0);
                     victim = subscriber(2, "t");
                     killResult = -1;
                     // One delivery to both first: the delivery thread's own
                     // buffers are then grown, and the sweep sees the removal.
                     ASSERT_EQ(vrel_MessageBroker_publish("t", "warm", ""), 0);
                     flush();
                     for (auto& r : received) r = 0;
                 },
                 [] {
                     EXPECT_EQ(vrel_MessageBroker_publish("t", "kill", ""), 0);
                     flush();
                     return killResult.load() == 0 ? 0 : 2;
                 },
                 [] {}, true};
    EXPECT_EQ(sweep(c), 0);
    report(c.name, 0);
}

TEST_F(AllocationFailures, TheWrappersSubscriberDestructorAllocatesNothing) {
    static std::optional<tarnwell::Subscriber> wrapped;
    const Case c{"~tarnwell::Subscriber",
                 [] {
                     startBroker();
                     wrapped.emplace([](std::string_view, std::string_view, std::string_view) { ++received[1]; });
                     wrapped->subscribe("t");
                 },
                 [] {
                     wrapped.reset();
                     return 0;
                 },
                 [] {},
                 false,
                 nullptr,
                 [] {
                     // The library never calls into the freed state.
                     EXPECT_EQ(vrel_MessageBroker_publish("t", "", ""), 0);
                     flush();
                     EXPECT_EQ(received[1].load(), 0);
                 }};
    EXPECT_EQ(sweep(c), 0);
    report(c.name, 0);
}

TEST_F(AllocationFailures, PublishQueuesNothingWhenItFails) {
    const Case c{"publish",
                 [] {
                     startBroker();
                     static_cast<void>(subscriber(1, "t"));
                 },
                 [] { return static_cast<int>(vrel_MessageBroker_publish("t", longTopic.c_str(), "")); },
                 [] {
                     flush();
                     EXPECT_EQ(received[1].load(), 0);
                     ASSERT_EQ(vrel_MessageBroker_publish("t", longTopic.c_str(), ""), 0);
                     flush();
                     EXPECT_EQ(received[1].load(), 1);
                 }};
    const int sites = sweep(c);
    EXPECT_GE(sites, 2);
    report(c.name, sites);
}

// Publishing threads take their messages' memory in blocks of their own. A
// thread's block goes when the thread ends or when the broker stops,
// whichever comes first: neither threads that come and go nor threads that
// stay keep memory the broker no longer uses.
TEST_F(AllocationFailures, PublishersBlocksGoWhenTheirThreadEndsOrTheBrokerStops) {
    // A thread that stays, started before the count begins, with the record
    // a thread keeps from its first publish on made already.
    std::atomic<int> go{0};
    std::atomic<int> published{0};
    std::atomic<bool> end{false};
    std::thread stays([&] {
        for (int round = 1; round <= 2; ++round) {
            while (go < round) std::this_thread::sleep_for(1ms);
            EXPECT_EQ(vrel_MessageBroker_publish("flush", "", ""), 0);
            published = round;
        }
        while (!end) std::this_thread::sleep_for(1ms);
    });
    ASSERT_EQ(vrel_MessageBroker_init(), 0);
    go = 1;
    ASSERT_TRUE(waitUntil([&] { return published == 1; }));
    ASSERT_EQ(vrel_MessageBroker_terminate(), 0);
    const long base = faults::liveAllocations();
    startBroker();
    flush();
    const long running = faults::liveAllocations();
    for (int round = 0; round < 3; ++round) {
        std::thread([] {
            for (int i = 0; i < 100; ++i) ASSERT_EQ(vrel_MessageBroker_publish("flush", "", ""), 0);  // two blocks
        }).join();
    }
    flush();
    // The delivery thread gives delivered nodes back at the latest when it
    // runs out of work.
    EXPECT_TRUE(waitUntil([&] { return faults::liveAllocations() == running; }))
        << "an ended thread's block stayed: " << faults::liveAllocations() << " allocations, " << running
        << " expected";

    go = 2;
    ASSERT_TRUE(waitUntil([&] { return published == 2; }));
    flush();
    EXPECT_GT(faults::liveAllocations(), running) << "the staying thread holds a block";
    ASSERT_EQ(vrel_MessageBroker_terminate(), 0);
    EXPECT_EQ(faults::liveAllocations(), base) << "a block outlived the broker";
    end = true;
    stays.join();
}

TEST_F(AllocationFailures, MakeUuidOnAFreshThreadLeavesTheBufferAndRetries) {
    // Each round runs on a fresh thread, whose first call builds its
    // generator; the countdown starts inside that thread.
    char buffer[40];
    int sites = 0;
    for (int k = 1; k < 50; ++k) {
        const long liveBefore = faults::liveAllocations();
        std::memset(buffer, '#', sizeof buffer);
        reportCount = 0;
        bool hit = false;
        std::thread fresh([&] {
            faults::failAllocation(k);
            const int result = vrel_MessageBroker_makeUUIDv4(buffer);
            hit = faults::fired();
            faults::disarm();
            if (!hit) {
                EXPECT_EQ(result, 0);
                return;
            }
            EXPECT_EQ(result, 2);
            for (char c : buffer) EXPECT_EQ(c, '#') << "the buffer was written";
            EXPECT_EQ(vrel_MessageBroker_makeUUIDv4(buffer), 0) << "the next call on the thread tries again";
            EXPECT_EQ(std::strlen(buffer), 36u);
        });
        fresh.join();
        EXPECT_EQ(faults::liveAllocations(), liveBefore) << "leak at k=" << k;
        if (!hit) break;
        EXPECT_EQ(reportCount.load(), 1);
        EXPECT_STREQ(lastMessage, std::bad_alloc().what());
        ++sites;
    }
    EXPECT_GE(sites, 1);
    report("makeUUIDv4 (fresh thread)", sites);
}

TEST_F(AllocationFailures, ATransientFailureInOneDeliveryLosesExactlyThatMessage) {
    const Case c{"delivery",
                 [] {
                     startBroker();
                     static_cast<void>(subscriber(1, "a/b"));
                     static_cast<void>(subscriber(2, "a"));
                     droppedLines = 0;
                 },
                 [] {
                     EXPECT_EQ(vrel_MessageBroker_publish("a/b", "", ""), 0);
                     EXPECT_TRUE(waitUntil([] { return received[2] == 1 || droppedLines == 1; }));
                     return received[2] == 1 ? 0 : 2;
                 },
                 [] {
                     EXPECT_EQ(droppedLines.load(), 1);
                     EXPECT_STREQ(droppedLine,
                                  (std::string("EventLoop dropped a message: ") + std::bad_alloc().what()).c_str());
                     // That message reached nobody; the loop goes on.
                     EXPECT_EQ(received[1].load(), 0);
                     EXPECT_EQ(vrel_MessageBroker_publish("a/b", "", ""), 0);
                     flush();
                     EXPECT_EQ(received[1].load(), 1);
                     EXPECT_EQ(received[2].load(), 1);
                     EXPECT_EQ(exitedLines.load(), 0);
                     EXPECT_EQ(reportCount.load(), 0) << "the delivery thread reports nothing";
                 },
                 true};
    const int sites = sweep(c);
    EXPECT_GE(sites, 1);
    report(c.name, sites);
}

}  // namespace
}  // namespace tmbtest
