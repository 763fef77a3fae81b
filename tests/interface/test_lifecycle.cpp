// init, replace and terminate as seen through the C interface.
#include <thread>

#include "helpers/Recorder.h"

namespace tmbtest {
namespace {

void ignore(void*, const char*, const char*, const char*) {}

// TearDown can terminate without asking whether a broker is left, since that succeeds either way.
// It runs before the members are destroyed, so the inbox outlives the broker that calls into it.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override { Recorder::install(); }
    void TearDown() override {
        EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
        Recorder::uninstall();
    }
    Inbox inbox;
};

TEST_F(Lifecycle, InitThenTerminateStartsAndEndsTheDeliveryThread) {
    ASSERT_EQ(vrel_MessageBroker_init(), 0);
    EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
    // terminate returned after the thread's last words.
    EXPECT_EQ(Recorder::lines(), (std::vector<std::string>{"EventLoop starting", "EventLoop exited"}));
    EXPECT_TRUE(Recorder::reports().empty());
}

// Covers terminate before the first init and twice after one.
TEST_F(Lifecycle, TerminateWithoutBrokerSucceedsRepeatedly) {
    EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
    EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
    ASSERT_EQ(vrel_MessageBroker_init(), 0);
    EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
    EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
    vrel_MessageBroker_Subscriber s{9};
    EXPECT_EQ(vrel_MessageBroker_createSubscriber(&s, ignore, nullptr), 1);
    // A failed create leaves the caller's handle as it was.
    EXPECT_EQ(s.id, 9);
    EXPECT_TRUE(Recorder::reports().empty());
}

TEST_F(Lifecycle, SecondInitReplacesTheBrokerAndRestartsIds) {
    ASSERT_EQ(vrel_MessageBroker_init(), 0);
    const vrel_MessageBroker_Subscriber first = inbox.subscribe(1, {""});
    const vrel_MessageBroker_Subscriber second = inbox.subscribe(2, {""});
    EXPECT_EQ(first.id, 0);
    EXPECT_EQ(second.id, 1);

    ASSERT_EQ(vrel_MessageBroker_init(), 0);
    EXPECT_EQ(Recorder::countLines("EventLoop exited"), 1) << "the old broker is gone when init returns";
    const vrel_MessageBroker_Subscriber fresh = inbox.subscribe(3, {"a"});
    // Ids count from 0 again, so a handle from the replaced broker can carry the same id as a new
    // subscriber.
    EXPECT_EQ(fresh.id, 0);
    ASSERT_EQ(vrel_MessageBroker_publish("a", "x", "y"), 0);
    inbox.flush();
    // Only tag 3 is listed; tags 1 and 2 were subscribers of the replaced broker.
    EXPECT_EQ(inbox.deliveries(), (std::vector<Delivery>{{3, "a", "x", "y"}}));
}

TEST_F(Lifecycle, CreateSubscriberWithNullUserDataPassesNullBack) {
    // Static, because a lambda passed as a C function pointer cannot capture, and the user data
    // has to be null in this test.
    static std::atomic<int> calls{0};
    static std::atomic<bool> sawNull{false};
    ASSERT_EQ(vrel_MessageBroker_init(), 0);
    vrel_MessageBroker_Subscriber s{};
    ASSERT_EQ(vrel_MessageBroker_createSubscriber(
                  &s,
                  [](void* userData, const char*, const char*, const char*) {
                      sawNull = userData == nullptr;
                      ++calls;
                  },
                  nullptr),
              0);
    ASSERT_EQ(vrel_MessageBroker_subscribe(&s, "n"), 0);
    ASSERT_EQ(vrel_MessageBroker_publish("n", "", ""), 0);
    // The message was published before the flush, so its callback has been called by the time the
    // flush returns and the counter can be compared exactly.
    inbox.flush();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(sawNull.load());
}

TEST_F(Lifecycle, ReusedHandleRegistersASecondSubscriber) {
    ASSERT_EQ(vrel_MessageBroker_init(), 0);
    vrel_MessageBroker_Subscriber first = inbox.subscribe(1, {"t"});
    // Keeps the first handle's value for the comparison after the second registration.
    const vrel_MessageBroker_Subscriber keep = first;
    // The same structure again: a new subscriber, the old one stays.
    vrel_MessageBroker_Subscriber reused = inbox.subscribe(2, {"t"});
    EXPECT_EQ(keep.id, 0);
    EXPECT_EQ(reused.id, 1);
    ASSERT_EQ(vrel_MessageBroker_publish("t", "", ""), 0);
    inbox.flush();
    // One publish reaches both subscribers, in the order in which they were created.
    EXPECT_EQ(inbox.order(), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace tmbtest
