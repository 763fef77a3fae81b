// The guarded frame's outcomes, the error handler's serialisation and the
// logger's shielding.
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "helpers/Recorder.h"
#include "interface/GuardedCall.h"

namespace tmbtest {
namespace {

using vrel::MessageBroker::Broker;
using vrel::MessageBroker::guardedCall;
using vrel::MessageBroker::noCheck;

// Installs the recorder but starts no broker: a test that needs one calls init and terminate
// itself.
class ErrorReporting : public ::testing::Test {
protected:
    void SetUp() override { Recorder::install(); }
    void TearDown() override { Recorder::uninstall(); }
};

// Runs each action without a precondition. Returning gives 0 and no report; throwing gives 2 and
// one report that carries the same code.
TEST_F(ErrorReporting, ActionOutcomesBecomeResultCodesAndReports) {
    struct Case {
        const char* name;
        std::function<void()> action;
        int result;
        std::vector<Report> reports;
    };
    // The message is the exception's what(). An empty what() and a thrown int, which has none,
    // both become "Unknown exception".
    const std::vector<Case> cases = {
        {"returns", [] {}, 0, {}},
        {"std error", [] { throw std::runtime_error("x"); }, 2, {{2, "x"}}},
        {"allocation failure", [] { throw std::bad_alloc(); }, 2, {{2, std::bad_alloc().what()}}},
        {"empty description", [] { throw std::runtime_error(""); }, 2, {{2, "Unknown exception"}}},
        {"not a std error", [] { throw 42; }, 2, {{2, "Unknown exception"}}},
    };
    for (const Case& c : cases) {
        Recorder::clear();
        EXPECT_EQ(guardedCall(c.action, noCheck), c.result) << c.name;
        EXPECT_EQ(Recorder::reports(), c.reports) << c.name;
    }
}

TEST_F(ErrorReporting, FailedPreconditionSkipsTheActionAndMissingBrokerSkipsBoth) {
    bool ran = false;
    // Here the precondition is tested and fails, which gives result 1 and a report.
    EXPECT_EQ(guardedCall([&] { ran = true; }, []() noexcept { return false; }), 1);
    EXPECT_FALSE(ran);
    EXPECT_EQ(Recorder::reports(), (std::vector<Report>{{1, "Preconditions failed"}}));

    Recorder::clear();
    bool tested = false;
    // An action that takes a Broker& needs a live broker, and none was started. The result is
    // again 1, but without a report. The predicate sets a flag as it runs, so the test can tell
    // that it was not even evaluated.
    EXPECT_EQ(guardedCall([&](Broker&) { ran = true; }, [&]() noexcept { return tested = true; }), 1);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(tested);
    EXPECT_TRUE(Recorder::reports().empty());
}

TEST_F(ErrorReporting, WithoutHandlerResultsAreTheSame) {
    // Replaces the recorder's handler with none. The return codes must stay 1 and 2 although
    // nobody is told about the failures.
    vrel_MessageBroker_setErrorHandler(nullptr);
    EXPECT_EQ(vrel_MessageBroker_makeUUIDv4(nullptr), 1);
    EXPECT_EQ(guardedCall([] { throw std::runtime_error("x"); }, noCheck), 2);
    EXPECT_TRUE(Recorder::reports().empty());
}

// A handler that blocks on its first call until released.
std::promise<void>* blockEntered = nullptr;
// The handler is a plain function and cannot capture, so these globals point it to the promise and
// future of the current fixture.
std::shared_future<void>* blockRelease = nullptr;
std::atomic<int> blockingCalls{0};
std::vector<std::string> blockingSeen;
std::mutex blockingMutex;

// Notes the message before it may block, so a call that is still held has already left its entry.
void blockingHandler(vrel_MessageBroker_Ret, const char* message) {
    {
        const std::lock_guard lock(blockingMutex);
        blockingSeen.emplace_back(message);
    }
    // The increment returns the old value, so only the call that saw 0 blocks; later calls pass
    // straight through.
    if (blockingCalls++ == 0) {
        blockEntered->set_value();
        blockRelease->wait();
    }
}

// Each test starts with one thread already held inside the error handler, so it can check what
// other threads may do meanwhile.
class BlockingHandler : public ErrorReporting {
protected:
    void SetUp() override {
        ErrorReporting::SetUp();
        blockingCalls = 0;
        blockingSeen.clear();
        // The pointers must be set before the thread below starts, since its failing call uses
        // them at once.
        blockEntered = &entered;
        blockRelease = &released;
        vrel_MessageBroker_setErrorHandler(blockingHandler);
        first = std::thread([] { vrel_MessageBroker_makeUUIDv4(nullptr); });
        // Returns only when the handler is running; without this the tests could overtake the
        // first call.
        entered.get_future().wait();
    }
    void TearDown() override {
        // Comes before the base TearDown, which removes the hooks: replacing the handler waits for
        // a running one, so the order reversed would hang.
        unblock();
        ErrorReporting::TearDown();
    }
    // Lets the first handler call finish and waits for its thread.
    void unblock() {
        // A promise can be set only once. The flag lets a test unblock early and TearDown call
        // this again.
        if (!unblocked) release.set_value();
        unblocked = true;
        if (first.joinable()) first.join();
    }
    bool unblocked = false;
    std::promise<void> entered;
    std::promise<void> release;
    // Must be declared after the promise it is made from, as members are initialised in order of
    // declaration.
    std::shared_future<void> released = release.get_future().share();
    std::thread first;
};

TEST_F(BlockingHandler, SecondFailingCallWaitsForTheRunningHandler) {
    std::atomic<bool> secondReturned{false};
    std::thread second([&] {
        guardedCall([] { throw std::runtime_error("second"); }, noCheck);
        secondReturned = true;
    });
    // Gives the second thread time to reach the handler. If it is slower than this, the checks
    // below still hold, so a busy machine causes no false failure.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(secondReturned);
    EXPECT_EQ(blockingCalls.load(), 1);
    unblock();
    second.join();
    EXPECT_TRUE(secondReturned);
    // Read without the mutex, which is fine here because both threads that wrote to it have been
    // joined.
    EXPECT_EQ(blockingSeen, (std::vector<std::string>{"Preconditions failed", "second"}));
}

TEST_F(BlockingHandler, SetErrorHandlerWaitsForTheRunningHandler) {
    std::atomic<bool> replaced{false};
    std::thread replacer([&] {
        vrel_MessageBroker_setErrorHandler(nullptr);
        replaced = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(replaced);
    unblock();
    replacer.join();
    EXPECT_TRUE(replaced);
    EXPECT_EQ(vrel_MessageBroker_makeUUIDv4(nullptr), 1);
    // The count stays at 1, from the fixture's own call: the failure just above found no handler.
    EXPECT_EQ(blockingCalls.load(), 1) << "the replaced handler was called again";
}

std::vector<Report> nestedSeen;
void reenteringHandler(vrel_MessageBroker_Ret code, const char* message) {
    // The entry is added before the size is tested, so the nested call sees a size of 2 and the
    // recursion ends there.
    nestedSeen.push_back({static_cast<int>(code), message});
    if (nestedSeen.size() == 1) {
        // A failing call from inside the handler, on the handler's thread.
        EXPECT_EQ(vrel_MessageBroker_publish("t", nullptr, "x"), vrel_MessageBroker_Ret_Failure);
    }
}

TEST_F(ErrorReporting, HandlerMayMakeFailingCallsOnItsOwnThread) {
    nestedSeen.clear();
    // The nested publish reaches its null check only with a broker; without one it would fail
    // silently and leave a single entry.
    ASSERT_EQ(vrel_MessageBroker_init(), 0);
    vrel_MessageBroker_setErrorHandler(reenteringHandler);
    EXPECT_EQ(vrel_MessageBroker_makeUUIDv4(nullptr), 1);
    EXPECT_EQ(nestedSeen, (std::vector<Report>{{1, "Preconditions failed"}, {1, "Preconditions failed"}}));
    EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
}

void throwingHandler(vrel_MessageBroker_Ret, const char*) { throw std::runtime_error("handler failed"); }
void throwingLogger(const char*) { throw 7; }

// An exception from either hook must not change a result: the bad argument still gives 1, and the
// calls after it still give 0.
TEST_F(ErrorReporting, ThrowingHooksAreShielded) {
    vrel_MessageBroker_setErrorHandler(throwingHandler);
    vrel_MessageBroker_setExternalDiagnosticLogger(throwingLogger);
    EXPECT_EQ(vrel_MessageBroker_makeUUIDv4(nullptr), 1);
    ASSERT_EQ(vrel_MessageBroker_init(), 0);
    vrel_MessageBroker_Subscriber s{3};
    EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&s), 0);
    EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
}

TEST_F(ErrorReporting, HooksOutliveBrokers) {
    ASSERT_EQ(vrel_MessageBroker_init(), 0);
    EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
    ASSERT_EQ(vrel_MessageBroker_init(), 0);
    EXPECT_EQ(vrel_MessageBroker_publish(nullptr, "", ""), 1);
    EXPECT_EQ(Recorder::reports(), (std::vector<Report>{{1, "Preconditions failed"}}));
    EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
    // One line for each init. Ending the first broker removed neither the logger nor the lines
    // recorded so far.
    EXPECT_EQ(Recorder::countLines("EventLoop starting"), 2);
}

TEST_F(ErrorReporting, WithoutLoggerRemovalStillSucceeds) {
    vrel_MessageBroker_setExternalDiagnosticLogger(nullptr);
    ASSERT_EQ(vrel_MessageBroker_init(), 0);
    // This id was never handed out, yet destroying it counts as success.
    vrel_MessageBroker_Subscriber s{0};
    EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&s), 0);
    EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
    EXPECT_TRUE(Recorder::lines().empty());
}

}  // namespace
}  // namespace tmbtest
