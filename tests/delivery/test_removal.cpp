// Destroying subscribers: the log line, and when a destroyed subscriber stops
// being called, from a host thread and from inside callbacks.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "helpers/Recorder.h"

namespace tmbtest {
namespace {

class Removal : public BrokerTest {};

TEST_F(Removal, EveryDestroyLogsTheIdAndUnknownIdsSucceed) {
    const auto live = inbox.subscribe(1, {"t"});
    const std::vector<std::pair<int, std::string>> table = {
        {live.id, "Removing subscriber 0\n"},
        {live.id, "Removing subscriber 0\n"},
        {42, "Removing subscriber 42\n"},
        {-7, "Removing subscriber -7\n"},
        {INT32_MIN, "Removing subscriber -2147483648\n"},
    };
    for (const auto& [id, line] : table) {
        Recorder::clear();
        const vrel_MessageBroker_Subscriber handle{id};
        EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&handle), 0) << id;
        EXPECT_EQ(handle.id, id);
        EXPECT_EQ(Recorder::lines(), std::vector<std::string>{line});
    }
    EXPECT_TRUE(Recorder::reports().empty());
}

TEST_F(Removal, ADestroyedSubscriberLosesEveryTopicAndTheOthersKeepTheirs) {
    const auto gone = inbox.subscribe(1, {"a", "b/c", ""});
    inbox.subscribe(2, {"a", "b"});
    ASSERT_EQ(vrel_MessageBroker_destroySubscriber(&gone), 0);
    for (const char* topic : {"a", "b/c", "z"}) ASSERT_EQ(vrel_MessageBroker_publish(topic, "", ""), 0);
    inbox.flush();
    EXPECT_EQ(inbox.order(), (std::vector<int>{2, 2}));
    // Subscribing with an id that has no subscriber is accepted; nobody is called.
    const vrel_MessageBroker_Subscriber ghost{77};
    EXPECT_EQ(vrel_MessageBroker_subscribe(&ghost, "g"), 0);
    EXPECT_EQ(vrel_MessageBroker_publish("g", "", ""), 0);
    inbox.flush();
    EXPECT_EQ(inbox.size(), 2u);
}

TEST_F(Removal, ACallbackDestroyingALaterSubscriberStopsItForThisMessage) {
    std::vector<vrel_MessageBroker_Subscriber> s;
    for (int tag = 0; tag < 4; ++tag) s.push_back(inbox.subscribe(tag, {"t"}));
    inbox.hook = [&](const Delivery& d) {
        if (d.subscriber == 2 && d.data1 == "m1") {
            EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&s[3]), 0);  // not called yet: skipped
            EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&s[0]), 0);  // already called
            EXPECT_EQ(vrel_MessageBroker_unsubscribe(&s[1], "t"), 0);   // only later messages
        }
    };
    ASSERT_EQ(vrel_MessageBroker_publish("t", "m1", ""), 0);
    ASSERT_EQ(vrel_MessageBroker_publish("t", "m2", ""), 0);
    inbox.flush();
    EXPECT_EQ(inbox.order(), (std::vector<int>{0, 1, 2, 2}));
}

TEST_F(Removal, ASubscriberMayDestroyItselfInItsCallback) {
    vrel_MessageBroker_Subscriber self = inbox.subscribe(1, {"t"});
    inbox.subscribe(2, {"t"});
    inbox.hook = [&](const Delivery& d) {
        if (d.subscriber == 1) {
            EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&self), 0);
        }
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(vrel_MessageBroker_publish("t", "", ""), 0);
    inbox.flush();
    EXPECT_EQ(inbox.order(), (std::vector<int>{1, 2, 2, 2}));
    EXPECT_EQ(Recorder::countLines("Removing subscriber 0\n"), 1);
}

TEST_F(Removal, DestroyOnAHostThreadWaitsForTheMessageInHand) {
    Gate gate;
    inbox.subscribe(1, {"t"});
    const auto target = inbox.subscribe(2, {"t"});
    inbox.hook = [&](const Delivery& d) {
        if (d.subscriber == 1 && d.data1 == "m1") {
            gate.block();
        }
    };
    ASSERT_EQ(vrel_MessageBroker_publish("t", "m1", ""), 0);
    ASSERT_EQ(vrel_MessageBroker_publish("t", "m2", ""), 0);
    gate.waitUntilBlocked();
    std::atomic<bool> destroyed{false};
    std::thread host([&] {
        EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&target), 0);
        destroyed = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(destroyed) << "destroy returned while the message was being delivered";
    gate.open();
    host.join();
    inbox.flush();
    // The target still got the message in hand, and nothing after it.
    EXPECT_EQ(inbox.deliveries(), (std::vector<Delivery>{{1, "t", "m1", ""}, {2, "t", "m1", ""}, {1, "t", "m2", ""}}));
}

// K (the lower id) and V both match one message. K's callback has a host
// thread destroy V, which marks V and waits for the message in hand; then K
// destroys V itself and frees V's user data, as a callback may. V must be
// skipped for the rest of the message: calling it reads freed memory
// (AddressSanitizer reports it; other builds count it).
struct RemovalRace {
    std::unique_ptr<int> vData = std::make_unique<int>(7);
    vrel_MessageBroker_Subscriber k{};
    vrel_MessageBroker_Subscriber v{};
    std::atomic<bool> hostEntered{false};
    std::atomic<bool> hostReturned{false};
    std::atomic<bool> freed{false};
    std::atomic<bool> returnedTooEarly{false};
    std::thread host;
    std::promise<void> hostLaunched;
};
std::atomic<RemovalRace*> currentRace{nullptr};
std::atomic<int> calledAfterFree{0};

void raceK(void* userData, const char*, const char*, const char*) {
    auto& race = *static_cast<RemovalRace*>(userData);
    race.host = std::thread([&race] {
        race.hostEntered = true;
        EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&race.v), 0);
        race.hostReturned = true;
    });
    race.hostLaunched.set_value();
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!race.hostEntered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Time for the host's destroy to log, unsubscribe and mark V.
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&race.v), 0);
    race.freed = true;
    race.vData.reset();
    if (race.hostReturned) race.returnedTooEarly = true;
}

std::atomic<int> vDataRead{0};
void raceV(void* userData, const char*, const char*, const char*) {
    RemovalRace* race = currentRace.load();
    if (race != nullptr && race->freed) ++calledAfterFree;
    vDataRead.store(*static_cast<const int*>(userData), std::memory_order_relaxed);  // freed once K freed it
}

TEST_F(Removal, ACallbackDestroyingASubscriberAHostThreadIsDestroyingSkipsItForTheRestOfTheMessage) {
    calledAfterFree = 0;
    constexpr int rounds = 100;
    int earlyReturns = 0;
    for (int round = 0; round < rounds; ++round) {
        RemovalRace race;
        currentRace = &race;
        ASSERT_EQ(vrel_MessageBroker_createSubscriber(&race.k, raceK, &race), 0);
        ASSERT_EQ(vrel_MessageBroker_createSubscriber(&race.v, raceV, race.vData.get()), 0);
        ASSERT_LT(race.k.id, race.v.id);
        ASSERT_EQ(vrel_MessageBroker_subscribe(&race.k, "race"), 0);
        ASSERT_EQ(vrel_MessageBroker_subscribe(&race.v, "race"), 0);
        ASSERT_EQ(vrel_MessageBroker_publish("race", "", ""), 0);
        ASSERT_EQ(race.hostLaunched.get_future().wait_for(patience), std::future_status::ready);
        race.host.join();
        if (race.returnedTooEarly) ++earlyReturns;
        EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&race.k), 0);
        currentRace = nullptr;
    }
    EXPECT_EQ(calledAfterFree.load(), 0) << "of " << rounds << " rounds";
    EXPECT_EQ(earlyReturns, 0) << "the host's destroy returned while the message was in hand";
}

}  // namespace
}  // namespace tmbtest
