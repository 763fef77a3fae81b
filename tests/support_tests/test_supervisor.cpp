// The watchdog on its own, driven the way the delivery thread drives it.
#include <atomic>
#include <chrono>
#include <thread>

#include "support/Recorder.h"
#include "support/Supervisor.h"

namespace tmbtest {
namespace {

using vrel::MessageBroker::Supervisor;
const std::string warning = "WARNING: Callbacks are taking longer than 100ms\n";

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::install();
        std::this_thread::sleep_for(50ms);  // let the watchdog reach its idle wait
    }
    void TearDown() override {
        // The flag is raised before the supervisor is destroyed, and the recorder goes last so
        // that it is still installed during shutdown. Where a test has already reset the pointer,
        // the second reset does nothing.
        stop = true;
        supervisor.reset();
        Recorder::uninstall();
    }
    // Declared before the supervisor that receives it, so it is constructed first and destroyed
    // last.
    std::atomic<bool> stop{false};
    std::unique_ptr<Supervisor> supervisor = std::make_unique<Supervisor>(stop);
};

TEST_F(Watchdog, FastDeliveriesNeverWarn) {
    // Gaps between deliveries: back-to-back deliveries that the watchdog does
    // not see apart count as one period.
    for (int i = 0; i < 20; ++i) {
        // The loop lasts over 400 ms in total but each delivery about 1 ms, so a watchdog that
        // ignored the finish calls would warn.
        supervisor->notifyCallbacksStarted();
        std::this_thread::sleep_for(1ms);
        supervisor->notifyCallbacksFinished();
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(Recorder::countLines(warning), 0);
}

TEST_F(Watchdog, A250msDeliveryWarnsExactlyTwice) {
    const auto start = std::chrono::steady_clock::now();
    supervisor->notifyCallbacksStarted();
    ASSERT_TRUE(Recorder::waitForLine(warning, 1));
    const auto first = std::chrono::steady_clock::now() - start;
    // Sleeping until a fixed point keeps the delivery at 250 ms however long the wait for the
    // first warning took. It passes the 100 ms and 200 ms marks, hence two warnings.
    std::this_thread::sleep_until(start + 250ms);
    supervisor->notifyCallbacksFinished();
    // Two more full periods pass, enough for a warning wrongly given after the finish to show up.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(Recorder::countLines(warning), 2);
    EXPECT_GE(first, 95ms);
    for (const std::string& line : Recorder::lines()) EXPECT_EQ(line.size(), 48u);
}

TEST_F(Watchdog, StopEndsTheWatchdogPromptlyEvenMidDelivery) {
    supervisor->notifyCallbacksStarted();
    ASSERT_TRUE(Recorder::waitForLine(warning, 1));
    // A warning has just been given, so the next is nearly a full period away; ending within 90 ms
    // means the wait was cut short.
    const auto start = std::chrono::steady_clock::now();
    stop = true;
    supervisor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 90ms) << "waited for the period instead of the signal";
    // Counted after the reset, so any line that arrives later came from a watchdog still running.
    const int warnings = Recorder::countLines(warning);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(Recorder::countLines(warning), warnings);
}

TEST_F(Watchdog, AnIdleWatchdogStopsAtOnceWithoutWarning) {
    const auto start = std::chrono::steady_clock::now();
    stop = true;
    supervisor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 90ms);
    EXPECT_EQ(Recorder::countLines(warning), 0);
}

}  // namespace
}  // namespace tmbtest
