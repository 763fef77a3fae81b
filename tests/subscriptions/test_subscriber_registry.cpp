// The subscriber registry through its internal interface: ids, the
// wrap-around, and removal relative to a running dispatch.
#include <atomic>
#include <climits>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "delivery/Message.h"
#include "subscriptions/SubscriberRegistry.h"

namespace tmbtest {
namespace {

using namespace std::chrono_literals;
using vrel::MessageBroker::MatchSet;
using vrel::MessageBroker::Message;
using vrel::MessageBroker::SubscriberId;
using vrel::MessageBroker::SubscriberRegistry;

// Registers a subscriber that appends its id to `calls`.
SubscriberId addRecording(SubscriberRegistry& registry, std::vector<SubscriberId>& calls) {
    auto slot = std::make_shared<SubscriberId>();
    const SubscriberId id = registry.addSubscriber([&calls, slot](const Message&) { calls.push_back(*slot); });
    *slot = id;
    return id;
}

TEST(SubscriberRegistry, IdsCountUpFromTheStartAndWrapToNegative) {
    SubscriberRegistry fresh;
    EXPECT_EQ(fresh.addSubscriber([](const Message&) {}), 0);
    EXPECT_EQ(fresh.addSubscriber([](const Message&) {}), 1);

    SubscriberRegistry nearEnd(INT_MAX - 1);
    std::vector<SubscriberId> calls;
    const SubscriberId a = addRecording(nearEnd, calls);
    const SubscriberId b = addRecording(nearEnd, calls);
    const SubscriberId c = addRecording(nearEnd, calls);
    EXPECT_EQ(a, INT_MAX - 1);
    EXPECT_EQ(b, INT_MAX);
    EXPECT_EQ(c, INT_MIN);
    nearEnd.dispatch(MatchSet{a, b, c}, Message());
    EXPECT_EQ(calls, (std::vector<SubscriberId>{INT_MIN, INT_MAX - 1, INT_MAX})) << "negative ids are called first";
}

TEST(SubscriberRegistry, WrappingOntoALiveIdFailsAndKeepsTheOldEntry) {
    SubscriberRegistry registry(10);
    std::vector<SubscriberId> calls;
    const SubscriberId live = addRecording(registry, calls);
    registry.restartIdsAt(live);
    bool newCalled = false;
    EXPECT_THROW(registry.addSubscriber([&](const Message&) { newCalled = true; }), std::runtime_error);
    registry.dispatch(MatchSet{live}, Message());
    EXPECT_EQ(calls, std::vector<SubscriberId>{live});
    EXPECT_FALSE(newCalled);
    EXPECT_EQ(registry.addSubscriber([](const Message&) {}), live + 1) << "the counter moved past the clash";
}

TEST(SubscriberRegistry, UnknownIdsAreSkippedAndRemovalOfUnknownIdsIsHarmless) {
    SubscriberRegistry registry;
    std::vector<SubscriberId> calls;
    const SubscriberId id = addRecording(registry, calls);
    registry.removeSubscriber(99);
    registry.dispatch(MatchSet{-3, id, 42}, Message());
    EXPECT_EQ(calls, std::vector<SubscriberId>{id});
    registry.removeSubscriber(id);
    registry.removeSubscriber(id);
    registry.dispatch(MatchSet{id}, Message());
    EXPECT_EQ(calls.size(), 1u);
}

TEST(SubscriberRegistry, DeferredRemovalSkipsTheRestOfTheMessageThenErases) {
    SubscriberRegistry registry;
    std::vector<SubscriberId> calls;
    const SubscriberId first = addRecording(registry, calls);
    SubscriberId second = 0;
    // The remover comes before `second` and marks it, as a callback does on
    // the delivery thread; its own callable is watched for release.
    std::weak_ptr<int> released;
    SubscriberId remover = 0;
    {
        auto token = std::make_shared<int>(0);
        released = token;
        remover = registry.addSubscriber([&, token](const Message&) {
            calls.push_back(-1);
            registry.deferRemoval(second);
        });
    }
    second = addRecording(registry, calls);
    registry.dispatch(MatchSet{first, remover, second}, Message());
    EXPECT_EQ(calls, (std::vector<SubscriberId>{first, -1}));

    registry.deferRemoval(remover);
    EXPECT_FALSE(released.expired()) << "a deferred removal keeps the callable until a dispatch ends";
    registry.dispatch(MatchSet{}, Message());
    EXPECT_TRUE(released.expired());
    calls.clear();
    registry.dispatch(MatchSet{first, remover, second}, Message());
    EXPECT_EQ(calls, std::vector<SubscriberId>{first});
}

TEST(SubscriberRegistry, ThrowingCallbacksDoNotStopTheOthers) {
    SubscriberRegistry registry;
    std::vector<SubscriberId> calls;
    const SubscriberId a = registry.addSubscriber([](const Message&) { throw std::runtime_error("boom"); });
    const SubscriberId b = registry.addSubscriber([](const Message&) { throw 5; });
    const SubscriberId c = addRecording(registry, calls);
    registry.dispatch(MatchSet{a, b, c}, Message());
    registry.dispatch(MatchSet{a, b, c}, Message());
    EXPECT_EQ(calls, (std::vector<SubscriberId>{c, c}));
}

TEST(SubscriberRegistry, RemovalOnAnotherThreadWaitsForTheDispatchInHand) {
    SubscriberRegistry registry;
    std::promise<void> inCallback;
    std::promise<void> letGo;
    std::shared_future<void> letGoFuture = letGo.get_future().share();
    std::atomic<int> calls{0};
    const SubscriberId slow = registry.addSubscriber([&](const Message&) {
        if (calls++ == 0) {
            inCallback.set_value();
            letGoFuture.wait();
        }
    });
    std::thread delivery([&] { registry.dispatch(MatchSet{slow}, Message()); });
    inCallback.get_future().wait();

    std::atomic<bool> removed{false};
    std::thread remover([&] {
        registry.removeSubscriber(slow);
        removed = true;
    });
    // Creating subscribers is not held up by the running callback.
    EXPECT_EQ(registry.addSubscriber([](const Message&) {}), slow + 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(removed) << "removal returned while the callback was running";
    letGo.set_value();
    delivery.join();
    remover.join();
    EXPECT_TRUE(removed);
    registry.dispatch(MatchSet{slow}, Message());
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace tmbtest
