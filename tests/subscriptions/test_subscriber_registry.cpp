// The subscriber registry with the dispatch that reads it: ids, the
// wrap-around, and removal relative to a running dispatch.
#include <atomic>
#include <climits>
#include <deque>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "delivery/Dispatch.h"
#include "delivery/Message.h"
#include "subscriptions/SubscriberRegistry.h"

namespace tmbtest {
namespace {

using namespace std::chrono_literals;
using vrel::MessageBroker::dispatch;
using vrel::MessageBroker::MatchSet;
using vrel::MessageBroker::Message;
using vrel::MessageBroker::SubscriberCallback;
using vrel::MessageBroker::SubscriberId;
using vrel::MessageBroker::SubscriberRegistry;

// A registry whose subscribers are test functions, and a dispatch of an
// empty message to a set of ids.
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
    void deliver(const MatchSet& matches) { dispatch(registry, matches, Message(), entries); }

    SubscriberRegistry registry;

private:
    static void call(void* userData, const char*, const char*, const char*) {
        (*static_cast<std::function<void()>*>(userData))();
    }
    std::deque<std::function<void()>> bodies;
    std::vector<const SubscriberRegistry::Entry*> entries;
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

}  // namespace
}  // namespace tmbtest
