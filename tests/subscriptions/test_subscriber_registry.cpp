// The subscriber registry with the dispatcher that reads it: ids, the
// wrap-around, and removal relative to running deliveries, including
// deliveries that reuse the subscribers found for an earlier message.
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "delivery/Dispatcher.h"
#include "delivery/Message.h"
#include "subscriptions/SubscriberRegistry.h"
#include "subscriptions/SubscriptionTable.h"

namespace tmbtest {
namespace {

using namespace std::chrono_literals;
using vrel::MessageBroker::DeliverySequence;
using vrel::MessageBroker::Dispatcher;
using vrel::MessageBroker::MatchSet;
using vrel::MessageBroker::Message;
using vrel::MessageBroker::SubscriberCallback;
using vrel::MessageBroker::SubscriberId;
using vrel::MessageBroker::SubscriberRegistry;
using vrel::MessageBroker::SubscriptionTable;

// A registry whose subscribers are test functions, and deliveries of a
// message on topic "t" to a set of ids, as the delivery thread makes them.
class Registry {
public:
    SubscriberId add(std::function<void()> body) {
        SubscriberCallback callback{&Registry::call, &bodies.emplace_back(std::move(body))};
        return registry.addSubscriber(callback);
    }
    // Appends the id to `calls` when called.
    SubscriberId addRecording(std::vector<SubscriberId>& calls) {
        auto id = std::make_shared<SubscriberId>();
        *id = add([&calls, id] { calls.push_back(*id); });
        return *id;
    }
    // Makes `ids` the subscribers of "t" (ids the registry does not know
    // included), then delivers one message on it.
    void deliver(const MatchSet& ids) {
        for (const SubscriberId id : subscribed) table.unsubscribe(id, "t");
        subscribed.assign(ids.begin(), ids.end());
        for (const SubscriberId id : subscribed) table.subscribe(id, "t");
        deliverAgain();
    }
    // Delivers one more message on "t", the subscriptions unchanged.
    void deliverAgain() {
        const std::uint32_t delivery = deliveries.begin();
        dispatcher.deliver(Message("t", "", ""), delivery);
        deliveries.end();
    }

    DeliverySequence deliveries;
    SubscriberRegistry registry{deliveries};

private:
    static void call(void* userData, const char*, const char*, const char*) {
        (*static_cast<std::function<void()>*>(userData))();
    }
    std::deque<std::function<void()>> bodies;

public:
    SubscriptionTable table;

private:
    std::vector<SubscriberId> subscribed;
    Dispatcher dispatcher{table, registry};
};

TEST(SubscriberRegistry, IdsCountUpFromZeroAndWrapToNegative) {
    Registry fresh;
    EXPECT_EQ(fresh.add([] {}), 0);
    EXPECT_EQ(fresh.add([] {}), 1);

    Registry nearEnd;
    nearEnd.registry.restartIdsAt(INT_MAX - 1);
    std::vector<SubscriberId> calls;
    const SubscriberId a = nearEnd.addRecording(calls);
    const SubscriberId b = nearEnd.addRecording(calls);
    const SubscriberId c = nearEnd.addRecording(calls);
    EXPECT_EQ(a, INT_MAX - 1);
    EXPECT_EQ(b, INT_MAX);
    EXPECT_EQ(c, INT_MIN);
    nearEnd.deliver(MatchSet{a, b, c});
    EXPECT_EQ(calls, (std::vector<SubscriberId>{INT_MIN, INT_MAX - 1, INT_MAX})) << "negative ids are called first";
}

TEST(SubscriberRegistry, WrappingOntoALiveIdFailsAndKeepsTheOldEntry) {
    Registry r;
    r.registry.restartIdsAt(10);
    std::vector<SubscriberId> calls;
    const SubscriberId live = r.addRecording(calls);
    r.registry.restartIdsAt(live);
    bool newCalled = false;
    EXPECT_THROW(r.add([&] { newCalled = true; }), std::runtime_error);
    r.deliver(MatchSet{live});
    EXPECT_EQ(calls, std::vector<SubscriberId>{live});
    EXPECT_FALSE(newCalled);
    EXPECT_EQ(r.add([] {}), live + 1) << "the counter moved past the clash";
}

TEST(SubscriberRegistry, UnknownIdsAreSkippedAndRemovalOfUnknownIdsIsHarmless) {
    Registry r;
    std::vector<SubscriberId> calls;
    const SubscriberId id = r.addRecording(calls);
    r.registry.removeSubscriber(99);
    r.registry.deferRemoval(98);
    r.deliver(MatchSet{-3, id, 42});
    EXPECT_EQ(calls, std::vector<SubscriberId>{id});
    r.registry.removeSubscriber(id);
    r.registry.removeSubscriber(id);
    r.deliver(MatchSet{id});
    EXPECT_EQ(calls.size(), 1u);
}

TEST(SubscriberRegistry, DeferredRemovalSkipsTheRestOfTheMessageThenErases) {
    Registry r;
    std::vector<SubscriberId> calls;
    const SubscriberId first = r.addRecording(calls);
    SubscriberId second = 0;
    // The remover comes before `second` and defers its removal, as a
    // callback does on the delivery thread.
    const SubscriberId remover = r.add([&] {
        calls.push_back(-1);
        r.registry.deferRemoval(second);
        r.registry.deferRemoval(second);  // twice equals once
    });
    second = r.addRecording(calls);
    r.deliver(MatchSet{first, remover, second});
    EXPECT_EQ(calls, (std::vector<SubscriberId>{first, -1}));

    // Deferred outside any delivery: skipped at once, erased by the next.
    r.registry.deferRemoval(remover);
    r.registry.removeSubscriber(remover);  // a waiting removal of a deferred one leaves it to the delivery
    calls.clear();
    r.deliver(MatchSet{first, remover, second});
    EXPECT_EQ(calls, std::vector<SubscriberId>{first});
    // Erased by that delivery: their ids are free again.
    for (const SubscriberId gone : {second, remover}) {
        r.registry.restartIdsAt(gone);
        EXPECT_EQ(r.add([] {}), gone);
    }
}

TEST(SubscriberRegistry, ThrowingCallbacksDoNotStopTheOthers) {
    Registry r;
    std::vector<SubscriberId> calls;
    const SubscriberId a = r.add([] { throw std::runtime_error("boom"); });
    const SubscriberId b = r.add([] { throw 5; });
    const SubscriberId c = r.addRecording(calls);
    r.deliver(MatchSet{a, b, c});
    r.deliver(MatchSet{a, b, c});
    EXPECT_EQ(calls, (std::vector<SubscriberId>{c, c}));
}

TEST(SubscriberRegistry, WaitingRemovalWaitsForTheDispatchInHandDeferredDoesNot) {
    Registry r;
    std::promise<void> inCallback;
    std::promise<void> letGo;
    std::shared_future<void> letGoFuture = letGo.get_future().share();
    std::atomic<int> calls{0};
    const SubscriberId slow = r.add([&] {
        if (calls++ == 0) {
            inCallback.set_value();
            letGoFuture.wait();
        }
    });
    std::vector<SubscriberId> otherCalls;
    const SubscriberId other = r.addRecording(otherCalls);
    std::thread delivery([&] { r.deliver(MatchSet{slow}); });
    inCallback.get_future().wait();

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        r.registry.removeSubscriber(slow);
        removed = true;
    });
    // Neither creating nor a deferred removal is held up by the callback.
    EXPECT_EQ(r.add([] {}), other + 1);
    r.registry.deferRemoval(other);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(removed) << "removal returned while the callback was running";
    letGo.set_value();
    delivery.join();
    remover.join();
    EXPECT_TRUE(removed);
    r.deliver(MatchSet{slow, other});
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(otherCalls.empty());
}

// The dispatcher keeps the entries it found for "t" from message to message;
// each kind of change must reach the next message all the same. Under
// AddressSanitizer a kept entry that outlived its erasure is a use after free.
TEST(SubscriberRegistry, KeptSubscribersGiveWayToEveryChange) {
    Registry r;
    std::vector<SubscriberId> calls;
    const SubscriberId a = r.addRecording(calls);
    const SubscriberId b = r.addRecording(calls);
    const SubscriberId c = r.addRecording(calls);
    r.deliver(MatchSet{a, b});
    r.deliverAgain();
    EXPECT_EQ(calls, (std::vector<SubscriberId>{a, b, a, b}));

    calls.clear();
    r.table.subscribe(c, "t");  // the table alone changes
    r.deliverAgain();
    EXPECT_EQ(calls, (std::vector<SubscriberId>{a, b, c}));

    calls.clear();
    r.registry.removeSubscriber(a);  // the registry alone changes; "t" still names a
    r.deliverAgain();
    r.registry.deferRemoval(b);
    r.deliverAgain();  // skips b, then erases it
    r.deliverAgain();
    EXPECT_EQ(calls, (std::vector<SubscriberId>{b, c, c, c}));

    calls.clear();
    r.table.unsubscribe(c, "t");
    r.deliverAgain();
    EXPECT_TRUE(calls.empty());
    for (const SubscriberId gone : {a, b}) {
        r.registry.restartIdsAt(gone);
        EXPECT_EQ(r.add([] {}), gone) << "erased";
    }
}

// Removals on one thread against a stream of deliveries on another, each
// removed subscriber still subscribed to the stream's topic: once
// removeSubscriber has returned, its callback must never run again.
TEST(SubscriberRegistry, AWaitingRemovalRacingAStreamIsNeverCalledAfterItReturns) {
    Registry r;
    constexpr int rounds = 300;
    std::array<std::atomic<int>, rounds> calls{};
    std::array<std::atomic<bool>, rounds> removed{};
    std::atomic<int> lateCalls{0};
    std::atomic<bool> streaming{true};
    r.deliver(MatchSet{});
    std::thread delivery([&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (streaming.load() && std::chrono::steady_clock::now() < deadline) r.deliverAgain();
    });
    for (int k = 0; k < rounds; ++k) {
        const SubscriberId id = r.add([&, k] {
            if (removed[k].load()) ++lateCalls;
            ++calls[k];
        });
        r.table.subscribe(id, "t");
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (calls[k].load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        r.registry.removeSubscriber(id);
        removed[k] = true;
        std::this_thread::yield();  // a few more deliveries with the id still in the table
        r.table.unsubscribe(id, "t");
    }
    streaming = false;
    delivery.join();
    EXPECT_EQ(lateCalls.load(), 0);
    for (int k = 0; k < rounds; ++k) EXPECT_GT(calls[k].load(), 0) << k;
}

}  // namespace
}  // namespace tmbtest
