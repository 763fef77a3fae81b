// Every null argument of every guarded operation, with and without a broker.
#include <functional>
#include <string>

#include "helpers/Recorder.h"

namespace tmbtest {
namespace {

// A valid callback for calls in which something else is null, or in which nothing is.
void ignore(void*, const char*, const char*, const char*) {}

// One call with at least one null argument. The flag tells whether the operation needs a broker,
// which decides whether its failure is reported when there is none.
struct NullCase {
    std::string name;
    bool needsBroker;
    std::function<vrel_MessageBroker_Ret(vrel_MessageBroker_Subscriber*)> call;
};

// Builds the table that the tests share. Entries that name their parameter pass on the test's
// handle, so that only the other argument is null; the rest ignore it and pass null themselves. A
// new guarded operation with pointer arguments belongs here too.
std::vector<NullCase> nullCases() {
    using S = vrel_MessageBroker_Subscriber*;
    return {
        {"create(null, cb)", true, [](S) { return vrel_MessageBroker_createSubscriber(nullptr, ignore, nullptr); }},
        {"create(h, null)", true, [](S s) { return vrel_MessageBroker_createSubscriber(s, nullptr, nullptr); }},
        {"create(null, null)", true, [](S) { return vrel_MessageBroker_createSubscriber(nullptr, nullptr, nullptr); }},
        {"destroy(null)", true, [](S) { return vrel_MessageBroker_destroySubscriber(nullptr); }},
        {"subscribe(null, t)", true, [](S) { return vrel_MessageBroker_subscribe(nullptr, "t"); }},
        {"subscribe(h, null)", true, [](S s) { return vrel_MessageBroker_subscribe(s, nullptr); }},
        {"unsubscribe(null, t)", true, [](S) { return vrel_MessageBroker_unsubscribe(nullptr, "t"); }},
        {"unsubscribe(h, null)", true, [](S s) { return vrel_MessageBroker_unsubscribe(s, nullptr); }},
        {"publish(null, d, d)", true, [](S) { return vrel_MessageBroker_publish(nullptr, "", ""); }},
        {"publish(t, null, d)", true, [](S) { return vrel_MessageBroker_publish("t", nullptr, ""); }},
        {"publish(t, d, null)", true, [](S) { return vrel_MessageBroker_publish("t", "", nullptr); }},
        {"publish(null, null, null)", true, [](S) { return vrel_MessageBroker_publish(nullptr, nullptr, nullptr); }},
        {"makeUUIDv4(null)", false, [](S) { return vrel_MessageBroker_makeUUIDv4(nullptr); }},
    };
}

// The same report is expected whichever argument is null.
const Report preconditionsFailed{1, "Preconditions failed"};

class NullArguments : public ::testing::Test {
protected:
    void SetUp() override { Recorder::install(); }
    void TearDown() override {
        // Also succeeds for the tests that start no broker.
        EXPECT_EQ(vrel_MessageBroker_terminate(), vrel_MessageBroker_Ret_Success);
        Recorder::uninstall();
    }

    Inbox inbox;  // outlives the broker
};

// The missing broker is noticed before the arguments are looked at, so the null goes unreported.
// Making a UUID needs no broker and therefore does report it.
TEST_F(NullArguments, WithoutBrokerOperationsThatNeedOneReturnOneSilently) {
    for (const NullCase& c : nullCases()) {
        Recorder::clear();
        // An arbitrary id that no call here hands out: if it is still 77 afterwards, the failed
        // call did not write to the handle.
        vrel_MessageBroker_Subscriber handle{77};
        EXPECT_EQ(c.call(&handle), vrel_MessageBroker_Ret_Failure) << c.name;
        EXPECT_EQ(handle.id, 77) << c.name;
        if (c.needsBroker) {
            EXPECT_TRUE(Recorder::reports().empty()) << c.name;
        } else {
            EXPECT_EQ(Recorder::reports(), std::vector<Report>{preconditionsFailed}) << c.name;
        }
    }
}

// The lists are compared as a whole, so a second report would fail the test as well. Even the
// publish with three nulls gives just one.
TEST_F(NullArguments, WithBrokerEveryNullIsReportedOnce) {
    ASSERT_EQ(vrel_MessageBroker_init(), vrel_MessageBroker_Ret_Success);
    for (const NullCase& c : nullCases()) {
        Recorder::clear();
        vrel_MessageBroker_Subscriber handle{77};
        EXPECT_EQ(c.call(&handle), vrel_MessageBroker_Ret_Failure) << c.name;
        EXPECT_EQ(handle.id, 77) << c.name;
        EXPECT_EQ(Recorder::reports(), std::vector<Report>{preconditionsFailed}) << c.name;
    }
}

// With good arguments the missing broker is the only reason to fail. Each operation returns 1, the
// handle keeps its 5, and neither the handler nor the logger hears of it.
TEST_F(NullArguments, ValidCallsWithoutBrokerReturnOneAndTouchNothing) {
    vrel_MessageBroker_Subscriber handle{5};
    EXPECT_EQ(vrel_MessageBroker_createSubscriber(&handle, ignore, nullptr), vrel_MessageBroker_Ret_Failure);
    EXPECT_EQ(handle.id, 5);
    EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&handle), vrel_MessageBroker_Ret_Failure);
    EXPECT_EQ(vrel_MessageBroker_subscribe(&handle, "a"), vrel_MessageBroker_Ret_Failure);
    EXPECT_EQ(vrel_MessageBroker_unsubscribe(&handle, "a"), vrel_MessageBroker_Ret_Failure);
    EXPECT_EQ(vrel_MessageBroker_publish("a", "b", "c"), vrel_MessageBroker_Ret_Failure);
    EXPECT_TRUE(Recorder::reports().empty());
    EXPECT_TRUE(Recorder::lines().empty());
}

TEST_F(NullArguments, EmptyStringsPassAndTheBrokerStillWorksAfterBadCalls) {
    ASSERT_EQ(vrel_MessageBroker_init(), vrel_MessageBroker_Ret_Success);
    vrel_MessageBroker_Subscriber scratch{0};
    // The results are ignored here, as the tests above check them; the calls only serve to disturb
    // the broker.
    for (const NullCase& c : nullCases()) c.call(&scratch);
    // Drops the reports of the bad calls, so that the last check speaks only for the valid ones.
    Recorder::clear();

    const vrel_MessageBroker_Subscriber s = inbox.subscribe(1, {""});
    EXPECT_EQ(s.id, 0) << "null calls must not have used up ids";
    // Subscribing again to the same topic succeeds. The unsubscribe and the new subscription after
    // it show that an empty topic is accepted by those operations too.
    EXPECT_EQ(vrel_MessageBroker_subscribe(&s, ""), vrel_MessageBroker_Ret_Success);
    EXPECT_EQ(vrel_MessageBroker_unsubscribe(&s, ""), vrel_MessageBroker_Ret_Success);
    EXPECT_EQ(vrel_MessageBroker_subscribe(&s, ""), vrel_MessageBroker_Ret_Success);
    EXPECT_EQ(vrel_MessageBroker_publish("", "", ""), vrel_MessageBroker_Ret_Success);
    // Delivery happens on another thread, so the test has to wait before it reads the first entry;
    // the assertion stops it from indexing an empty list.
    ASSERT_TRUE(inbox.waitFor(1));
    EXPECT_EQ(inbox.deliveries()[0], (Delivery{1, "", "", ""}));
    EXPECT_TRUE(Recorder::reports().empty());
}

}  // namespace
}  // namespace tmbtest
