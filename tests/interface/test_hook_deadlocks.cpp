// The error handler, the logger and callbacks calling each other across
// threads: no combination the host rules allow may deadlock. Each scenario
// runs under a time limit that fails the test instead of hanging it.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "helpers/Recorder.h"
#include "helpers/Timeout.h"

namespace tmbtest {
namespace {

constexpr auto limit = std::chrono::seconds(20);

// Shared by the hooks of one scenario.
struct Scenario {
    std::promise<void> callbackHolds;  // the callback is running
    std::promise<void> handlerRuns;    // the host thread's handler is running
    std::shared_future<void> handlerRunning = handlerRuns.get_future().share();
    vrel_MessageBroker_Subscriber victim{};
    std::atomic<int> victimCalls{0};
    std::atomic<int> destroyResult{-1};
    std::atomic<int> reports{0};
};
Scenario* scenario = nullptr;

void countVictim(void*, const char*, const char*, const char*) { ++scenario->victimCalls; }

// On the host thread's failure only: let the callback go on, give it time
// to reach its own call into the library, then destroy a subscriber.
void destroyingHandler(vrel_MessageBroker_Ret, const char* message) {
    ++scenario->reports;
    if (std::string_view(message) != "Preconditions failed" || scenario->destroyResult != -1) return;
    scenario->destroyResult = -2;
    scenario->handlerRuns.set_value();
    std::this_thread::sleep_for(100ms);
    scenario->destroyResult = vrel_MessageBroker_destroySubscriber(&scenario->victim);
}

class HookDeadlocks : public BrokerTest {
protected:
    void SetUp() override {
        BrokerTest::SetUp();
        current = std::make_unique<Scenario>();
        scenario = current.get();
        ASSERT_EQ(vrel_MessageBroker_createSubscriber(&scenario->victim, countVictim, nullptr), 0);
        ASSERT_EQ(vrel_MessageBroker_subscribe(&scenario->victim, "v"), 0);
    }
    void TearDown() override {
        BrokerTest::TearDown();
        scenario = nullptr;
    }

    // A callback on "hold" that waits until the host thread's handler runs,
    // then does `inside` on the delivery thread while that handler destroys
    // the victim.
    void runAgainstAHostHandler(std::function<void()> inside) {
        inbox.hook = [inside](const Delivery& d) {
            if (d.topic != "hold") return;
            scenario->callbackHolds.set_value();
            scenario->handlerRunning.wait();
            inside();
        };
        inbox.subscribe(1, {"hold"});
        vrel_MessageBroker_setErrorHandler(destroyingHandler);
        finishOrAbort(limit, "host handler against the delivery thread", [this] {
            ASSERT_EQ(vrel_MessageBroker_publish("hold", "", ""), 0);
            scenario->callbackHolds.get_future().wait();
            EXPECT_EQ(vrel_MessageBroker_makeUUIDv4(nullptr), 1);  // the handler runs here
            inbox.flush();
        });
        EXPECT_EQ(scenario->destroyResult.load(), 0);
        // The victim is gone for every later message.
        ASSERT_EQ(vrel_MessageBroker_publish("v", "", ""), 0);
        inbox.flush();
        EXPECT_EQ(scenario->victimCalls.load(), 0);
    }

    std::unique_ptr<Scenario> current;
};

TEST_F(HookDeadlocks, AHandlerDestroyingWhileACallbackReportsAFailure) {
    runAgainstAHostHandler([] { EXPECT_EQ(vrel_MessageBroker_publish(nullptr, "", ""), 1); });
    EXPECT_EQ(scenario->reports.load(), 2) << "both failures reach the handler";
}

TEST_F(HookDeadlocks, AHandlerDestroyingWhileACallbackReplacesTheHandler) {
    runAgainstAHostHandler([] { vrel_MessageBroker_setErrorHandler(destroyingHandler); });
    EXPECT_EQ(scenario->reports.load(), 1);
}

// The watchdog's logger destroys a subscriber while the delivery it warns
// about is still running; the delivery then ends and the broker stops.
std::atomic<int> loggerDestroys{0};
void destroyingLogger(const char* line) {
    int idle = 0;
    if (std::string_view(line).rfind("WARNING:", 0) != 0 || !loggerDestroys.compare_exchange_strong(idle, 1)) return;
    EXPECT_EQ(vrel_MessageBroker_destroySubscriber(&scenario->victim), 0);
    loggerDestroys = 2;
}

TEST_F(HookDeadlocks, AWatchdogLoggerDestroyingDuringTheSlowDelivery) {
    loggerDestroys = 0;
    inbox.hook = [](const Delivery& d) {
        if (d.topic == "slow") std::this_thread::sleep_for(300ms);
    };
    inbox.subscribe(1, {"slow"});
    vrel_MessageBroker_setExternalDiagnosticLogger(destroyingLogger);
    finishOrAbort(limit, "watchdog logger against the delivery thread", [this] {
        ASSERT_EQ(vrel_MessageBroker_publish("slow", "", ""), 0);
        inbox.flush();
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (loggerDestroys != 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(loggerDestroys.load(), 2);
        ASSERT_EQ(vrel_MessageBroker_publish("v", "", ""), 0);
        inbox.flush();
        EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
        EXPECT_EQ(vrel_MessageBroker_init(), 0);  // for the fixture's terminate
    });
    EXPECT_EQ(scenario->victimCalls.load(), 0);
    vrel_MessageBroker_setExternalDiagnosticLogger(nullptr);
}

}  // namespace
}  // namespace tmbtest
