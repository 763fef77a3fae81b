// The header-only C++ wrapper.
#include <atomic>
#include <optional>

#include "TarnwellMessageBroker.hpp"
#include "helpers/Recorder.h"

namespace tmbtest {
namespace {

// Checks the C++ wrapper by letting subscriber lambdas append strings to a mutex-guarded list,
// which the test thread waits on and then compares whole. Tests that need a running broker declare
// the session first, then the list, then the subscribers. C++ destroys them in reverse, so the
// lambdas' captured references stay valid until their subscribers are gone.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> items;
    void add(std::string item) {
        const std::lock_guard lock(mutex);
        items.push_back(std::move(item));
        changed.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        // Returns false if the count is not reached in time. More items than asked for also pass,
        // so the tests compare the exact list afterwards.
        return changed.wait_for(lock, patience, [&] { return items.size() >= count; });
    }
    std::vector<std::string> get() {
        const std::lock_guard lock(mutex);
        return items;
    }
};

TEST(Wrapper, SessionSubscriberAndPublishWithStringViews) {
    tarnwell::Session session;
    Received received;
    tarnwell::Subscriber first([&](std::string_view topic, std::string_view a, std::string_view b) {
        received.add("first " + std::string(topic) + " " + std::string(a) + " " + std::string(b));
    });
    tarnwell::Subscriber second([&](std::string_view topic, std::string_view, std::string_view) {
        received.add("second " + std::string(topic));
    });
    // The view covers just "sensors", so passing its bare pointer on to C would subscribe to
    // "sensors/xyz" instead.
    first.subscribe(std::string_view("sensors/xyz").substr(0, 7));  // not zero-terminated
    second.subscribe(std::string("sensors/a"));
    const std::string payload = "21.5 and more";
    tarnwell::publish(std::string_view("sensors/a/b!").substr(0, 11), "temperature",
                      std::string_view(payload).substr(0, 4));
    // Matches neither subscriber. Messages arrive in order, so a wrong delivery would stand in the
    // list before "first sensors p q".
    tarnwell::publish("other", "x", "y");
    tarnwell::publish("sensors", "p", "q");
    ASSERT_TRUE(received.waitFor(3));
    EXPECT_EQ(received.get(), (std::vector<std::string>{"first sensors/a/b temperature 21.5", "second sensors/a/b",
                                                        "first sensors p q"}));
    EXPECT_LT(first.id(), second.id());
}

TEST(Wrapper, ExceptionsFromSubscribersGoToTheirErrorCallbackAndNoFurther) {
    tarnwell::Session session;
    Received received;
    tarnwell::Subscriber thrower(
        [](std::string_view, std::string_view, std::string_view) { throw std::runtime_error("bad"); },
        [&](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                received.add(std::string("caught ") + e.what());
            }
        });
    // Throws an int, not a std::exception, and has no error callback. It records nothing; the
    // proof that its exception was contained is that "after" still runs.
    tarnwell::Subscriber silent([](std::string_view, std::string_view, std::string_view) { throw 1; });
    tarnwell::Subscriber after([&](std::string_view, std::string_view, std::string_view) { received.add("after"); });
    for (auto* s : {&thrower, &silent, &after}) s->subscribe("t");
    tarnwell::publish("t", "", "");
    ASSERT_TRUE(received.waitFor(2));
    EXPECT_EQ(received.get(), (std::vector<std::string>{"caught bad", "after"}));
}

TEST(Wrapper, ASubscriberMayBeDestroyedInsideItsOwnCallback) {
    tarnwell::Session session;
    Received received;
    std::optional<tarnwell::Subscriber> self;
    // The lambda uses its captured reference to received after the reset, so the closure has to
    // stay alive until this call returns, although its owner is already gone.
    self.emplace([&](std::string_view, std::string_view data1, std::string_view) {
        std::string copy(data1);
        self.reset();  // frees the subscriber's state while this call runs
        received.add("done " + copy);
    });
    self->subscribe("t");
    tarnwell::publish("t", "once", "");
    tarnwell::publish("t", "twice", "");
    // Published after "twice", so once "marker" is in the list, "twice" has been passed over; a
    // wrong delivery of it would stand between the two expected items.
    tarnwell::Subscriber marker([&](std::string_view, std::string_view, std::string_view) { received.add("marker"); });
    marker.subscribe("m");
    tarnwell::publish("m", "", "");
    ASSERT_TRUE(received.waitFor(2));
    EXPECT_EQ(received.get(), (std::vector<std::string>{"done once", "marker"}));
}

TEST(Wrapper, FailuresThrowWithTheResultCodeAndUuidsAreText) {
    try {
        // No session exists in this test, so both the publish and the subscriber's constructor
        // further down have to throw.
        tarnwell::publish("t", "", "");
        FAIL() << "publish without a session must throw";
    } catch (const tarnwell::Error& error) {
        EXPECT_EQ(error.code(), vrel_MessageBroker_Ret_Failure);
        EXPECT_NE(std::string(error.what()).find("vrel_MessageBroker_publish"), std::string::npos);
    }
    EXPECT_THROW(tarnwell::Subscriber([](std::string_view, std::string_view, std::string_view) {}), tarnwell::Error);
    const std::string uuid = tarnwell::makeUuid();
    EXPECT_EQ(uuid.size(), 36u);
    // In the text form of a UUID, 8 digits, a dash, 4 digits and a dash fill indexes 0 to 13, so
    // index 14 holds the version digit.
    EXPECT_EQ(uuid[14], '4');
}

TEST(Wrapper, MovedSubscribersKeepReceivingAndDestroyOnce) {
    tarnwell::Session session;
    Recorder::install();
    Received received;
    tarnwell::Subscriber original(
        [&](std::string_view, std::string_view d, std::string_view) { received.add(std::string(d)); });
    original.subscribe("t");
    tarnwell::Subscriber moved(std::move(original));
    tarnwell::publish("t", "one", "");
    ASSERT_TRUE(received.waitFor(1));
    {
        tarnwell::Subscriber target([](std::string_view, std::string_view, std::string_view) {});
        // The target gives up its own subscriber, id 1, and takes over id 0, which then goes at
        // the end of this scope. Hence one removal line is expected for each id.
        target = std::move(moved);
    }
    EXPECT_EQ(Recorder::countLines("Removing subscriber 0\n"), 1);
    EXPECT_EQ(Recorder::countLines("Removing subscriber 1\n"), 1);
    Recorder::uninstall();
}

}  // namespace
}  // namespace tmbtest
