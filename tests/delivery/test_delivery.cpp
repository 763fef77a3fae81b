// The whole road of a message through the C interface: matching, order,
// payloads, and callbacks that publish or create subscribers.
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "helpers/Recorder.h"

namespace tmbtest {
namespace {

// Publishes through the C functions and checks which callbacks run, with what text and in what
// order. The fixture's inbox creates subscribers under a number the test picks and records
// deliveries with that number. Its hook runs inside the callback before the delivery is recorded,
// so a test can publish, subscribe, block or throw there. Tests use waitFor when they know how
// many deliveries to expect, and flush when they must also show that nothing more came.
class Delivering : public BrokerTest {};

TEST_F(Delivering, CallbacksRunInAscendingIdOrderWhateverTheSubscriptionOrder) {
    // Created without topics, so the ids are fixed as 0, 1, 2 before the subscriptions are made in
    // the order 2, 0, 1 and at different depths.
    const auto s0 = inbox.subscribe(0, {});
    const auto s1 = inbox.subscribe(1, {});
    const auto s2 = inbox.subscribe(2, {});
    ASSERT_EQ(vrel_MessageBroker_subscribe(&s2, "a"), 0);
    ASSERT_EQ(vrel_MessageBroker_subscribe(&s0, "a/b/c"), 0);
    ASSERT_EQ(vrel_MessageBroker_subscribe(&s1, "a/b"), 0);
    ASSERT_EQ(vrel_MessageBroker_publish("a/b/c", "d1", "d2"), 0);
    ASSERT_TRUE(inbox.waitFor(3));
    EXPECT_EQ(inbox.deliveries(),
              (std::vector<Delivery>{{0, "a/b/c", "d1", "d2"}, {1, "a/b/c", "d1", "d2"}, {2, "a/b/c", "d1", "d2"}}));
}

TEST_F(Delivering, PublishedTopicsReachTheLevelsAboveThem) {
    // Index 6, "a//", appears in no row below, not even for the published topic "a//", while ""
    // and "/" (0 and 7) appear in every row. Whole levels are compared, so "ab" does not reach
    // "a", and a leading slash counts, so "/a" reaches 3 but not 1.
    const std::vector<const char*> subscriptions = {"", "a", "a/b", "/a", "a//b", "ab", "a//", "/"};
    for (std::size_t i = 0; i < subscriptions.size(); ++i) inbox.subscribe(static_cast<int>(i), {subscriptions[i]});
    // Published topic, and the indexes of the subscriptions it reaches.
    const std::vector<std::pair<const char*, std::vector<int>>> table = {
        {"a/b", {0, 1, 2, 7}},   {"a/b/", {0, 1, 2, 7}}, {"a", {0, 1, 7}}, {"ab", {0, 5, 7}},  {"/a", {0, 3, 7}},
        {"a//b", {0, 1, 4, 7}},  {"", {0, 7}},           {"/", {0, 7}},    {"a//", {0, 1, 7}}, {"b/a", {0, 7}},
        {"a/b/c", {0, 1, 2, 7}},
    };
    for (const auto& [published, expected] : table) {
        inbox.clear();
        ASSERT_EQ(vrel_MessageBroker_publish(published, "", ""), 0);
        // A wrong extra delivery can only be ruled out once the queue has been worked off; waiting
        // for the expected count would miss it.
        inbox.flush();
        EXPECT_EQ(inbox.order(), expected) << '"' << published << '"';
    }
}

TEST_F(Delivering, PayloadsArriveByteForByteUpToTheirFirstNul) {
    inbox.subscribe(1, {""});
    std::string every;
    // Starts at 1 because a zero byte would end the C string. The result also contains slashes,
    // and as a topic it still reaches the subscription to "".
    for (int byte = 1; byte <= 255; ++byte) every += static_cast<char>(byte);
    char topic[] = "t/x\0hidden";
    char data1[] = "one\0two";
    char data2[64];
    std::strcpy(data2, "kept");
    ASSERT_EQ(vrel_MessageBroker_publish(topic, data1, data2), 0);
    // The caller may reuse its buffers as soon as the call returns.
    std::memset(topic, 'z', 3);
    // Replaces the four letters of "kept" but leaves the terminator, so a library that had held on
    // to the pointer could deliver "zzzz" and fail the comparison.
    std::memset(data2, 'z', 4);
    ASSERT_EQ(vrel_MessageBroker_publish(every.c_str(), every.c_str(), ""), 0);
    ASSERT_EQ(vrel_MessageBroker_publish("", "", ""), 0);
    ASSERT_TRUE(inbox.waitFor(3));
    EXPECT_EQ(inbox.deliveries(),
              (std::vector<Delivery>{{1, "t/x", "one", "kept"}, {1, every, every, ""}, {1, "", "", ""}}));
}

TEST_F(Delivering, ABurstFromOneThreadArrivesInOrder) {
    inbox.subscribe(1, {"burst"});
    constexpr int count = 2000;
    for (int i = 0; i < count; ++i) ASSERT_EQ(vrel_MessageBroker_publish("burst", std::to_string(i).c_str(), ""), 0);
    ASSERT_TRUE(inbox.waitFor(count));
    const std::vector<Delivery> got = inbox.deliveries();
    // The payload is the loop index as text, so a lost, repeated or swapped message shows at the
    // first index where they differ. Having waited for count items keeps got[i] in range.
    for (int i = 0; i < count; ++i) ASSERT_EQ(got[i].data1, std::to_string(i));
}

TEST_F(Delivering, SameCallbackAndUserDataTwiceAreTwoSubscribers) {
    static std::atomic<int> calls{0};
    static int marker = 0;
    // Captures nothing, so it converts to the plain function pointer the C interface takes; that
    // works because calls and marker are static.
    auto count = [](void* userData, const char*, const char*, const char*) {
        if (userData == &marker) ++calls;
    };
    vrel_MessageBroker_Subscriber a{};
    vrel_MessageBroker_Subscriber b{};
    ASSERT_EQ(vrel_MessageBroker_createSubscriber(&a, count, &marker), 0);
    ASSERT_EQ(vrel_MessageBroker_createSubscriber(&b, count, &marker), 0);
    ASSERT_EQ(vrel_MessageBroker_subscribe(&a, "x"), 0);
    ASSERT_EQ(vrel_MessageBroker_subscribe(&b, "x"), 0);
    ASSERT_EQ(vrel_MessageBroker_publish("x", "", ""), 0);
    // These callbacks bypass the inbox, so there is no recorded count to wait for.
    inbox.flush();
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(Delivering, APublishFromACallbackIsDeliveredAfterTheCurrentMessage) {
    inbox.subscribe(1, {"first", "second"});
    inbox.subscribe(2, {"first", "second"});
    inbox.hook = [](const Delivery& d) {
        // Only subscriber 1 publishes, and only for "first", so four deliveries are due.
        // Delivering "second" on the spot would put "1second" ahead of "2first".
        if (d.subscriber == 1 && d.topic == "first") {
            EXPECT_EQ(vrel_MessageBroker_publish("second", "", ""), 0);
        }
    };
    ASSERT_EQ(vrel_MessageBroker_publish("first", "", ""), 0);
    ASSERT_TRUE(inbox.waitFor(4));
    std::vector<std::string> topics;
    for (const Delivery& d : inbox.deliveries()) topics.push_back(std::to_string(d.subscriber) + d.topic);
    EXPECT_EQ(topics, (std::vector<std::string>{"1first", "2first", "1second", "2second"}));
}

TEST_F(Delivering, ASubscriberCreatedInACallbackMissesTheCurrentMessageOnly) {
    inbox.subscribe(1, {"t"});
    std::atomic<bool> created{false};
    inbox.hook = [&](const Delivery& d) {
        // The exchange lets the creation happen once, during m1; otherwise m2 would create another
        // subscriber with the number 2.
        if (d.subscriber == 1 && !created.exchange(true)) inbox.subscribe(2, {"t"});
    };
    ASSERT_EQ(vrel_MessageBroker_publish("t", "m1", ""), 0);
    ASSERT_EQ(vrel_MessageBroker_publish("t", "m2", ""), 0);
    ASSERT_TRUE(inbox.waitFor(3));
    inbox.flush();
    EXPECT_EQ(inbox.deliveries(), (std::vector<Delivery>{{1, "t", "m1", ""}, {1, "t", "m2", ""}, {2, "t", "m2", ""}}));
}

// Ids are handed out 0, 1, 2...: a host may subscribe a handle before it
// creates the subscriber that receives the id. The match kept from the
// message before the creation must not hide the new subscriber.
std::atomic<int> lateArrivals{0};
void countLateArrival(void*, const char*, const char*, const char*) { ++lateArrivals; }

TEST_F(Delivering, ASubscriberWhoseIdWasSubscribedBeforeItsCreationGetsEveryLaterMessage) {
    lateArrivals = 0;
    inbox.subscribe(0, {"t"});
    // The inbox subscriber has taken id 0, so this handle, filled in by hand, names the id that
    // the next creation will hand out.
    vrel_MessageBroker_Subscriber late{1};
    ASSERT_EQ(vrel_MessageBroker_subscribe(&late, "t"), 0);
    ASSERT_EQ(vrel_MessageBroker_publish("t", "before", ""), 0);
    // Makes sure "before" has been matched while id 1 does not exist yet. Without the wait it
    // could be taken after the creation, reach the new subscriber too and make the count 2.
    ASSERT_TRUE(inbox.waitFor(1));  // no message to another topic in between
    ASSERT_EQ(vrel_MessageBroker_createSubscriber(&late, countLateArrival, nullptr), 0);
    ASSERT_EQ(late.id, 1);
    ASSERT_EQ(vrel_MessageBroker_publish("t", "after", ""), 0);
    ASSERT_TRUE(inbox.waitFor(2));
    inbox.flush();
    EXPECT_EQ(lateArrivals.load(), 1) << "the new subscriber missed a message published after its creation";
    EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&late), 0);
}

TEST_F(Delivering, AThrowingCallbackDoesNotKeepOthersFromTheMessage) {
    inbox.subscribe(1, {"t"});
    inbox.subscribe(2, {"t"});
    inbox.hook = [](const Delivery& d) {
        if (d.subscriber == 1 && d.data1 == "std") throw std::runtime_error("callback failed");
        if (d.subscriber == 1 && d.data1 == "other") throw 17;
    };
    ASSERT_EQ(vrel_MessageBroker_publish("t", "std", ""), 0);
    ASSERT_EQ(vrel_MessageBroker_publish("t", "other", ""), 0);
    ASSERT_EQ(vrel_MessageBroker_publish("t", "fine", ""), 0);
    inbox.flush();
    // The hook throws before the delivery is recorded, so "std" and "other" each leave only a 2,
    // and "fine" adds 1 and 2.
    EXPECT_EQ(inbox.order(), (std::vector<int>{2, 2, 1, 2}));
    EXPECT_TRUE(Recorder::reports().empty()) << "callback failures are not reported";
}

TEST_F(Delivering, MatchingUsesTheSubscriptionsInForceWhenTheMessageIsTaken) {
    // Hold the delivery thread inside a callback while the table changes.
    Gate gate;
    inbox.subscribe(1, {"hold"});
    const auto leaving = inbox.subscribe(2, {"later"});
    inbox.hook = [&](const Delivery& d) {
        if (d.topic == "hold") {
            gate.block();
        }
    };
    ASSERT_EQ(vrel_MessageBroker_publish("hold", "", ""), 0);
    // From here the delivery thread is held inside the "hold" callback, so "later" stays queued
    // while the subscriptions change.
    gate.waitUntilBlocked();
    ASSERT_EQ(vrel_MessageBroker_publish("later", "", ""), 0);
    inbox.subscribe(3, {"later"});
    ASSERT_EQ(vrel_MessageBroker_unsubscribe(&leaving, "later"), 0);
    gate.open();
    inbox.flush();
    // When "later" was published, 2 was subscribed and 3 was not; when it is taken, the reverse
    // holds. Matching at publish time would give 1, 2.
    EXPECT_EQ(inbox.order(), (std::vector<int>{1, 3}));
}

TEST_F(Delivering, PublishNeverWaitsForARunningCallback) {
    Gate gate;
    inbox.subscribe(1, {"slow"});
    inbox.hook = [&](const Delivery& d) {
        if (d.data1 == "block") {
            gate.block();
        }
    };
    ASSERT_EQ(vrel_MessageBroker_publish("slow", "block", ""), 0);
    gate.waitUntilBlocked();
    std::thread publisher([] {
        for (int i = 0; i < 100; ++i) EXPECT_EQ(vrel_MessageBroker_publish("slow", "queued", ""), 0);
    });
    // The gate opens only after this join, so a publish that waited for the callback would hang
    // the test here.
    publisher.join();  // returns although the callback still blocks
    // The blocked delivery is not recorded until its hook returns, and the 100 others are queued
    // behind it. Opening the gate therefore brings 101.
    EXPECT_EQ(inbox.size(), 0u);
    gate.open();
    ASSERT_TRUE(inbox.waitFor(101));
}

}  // namespace
}  // namespace tmbtest
