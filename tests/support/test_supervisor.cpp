// The Supervisor (the watchdog) on its own, driven the way the delivery
// thread drives it, and through the whole library.
#include <atomic>
#include <chrono>
#include <thread>

#include "helpers/Recorder.h"
#include "support/Supervisor.h"

namespace tmbtest {
namespace {

using vrel::MessageBroker::Supervisor;
const std::string warning = "WARNING: Callbacks are taking longer than 100ms\n";

class SupervisorAlone : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::install();
        std::this_thread::sleep_for(50ms);  // let the watchdog reach its idle wait
    }
    void TearDown() override {
        stop = true;
        supervisor.reset();
        Recorder::uninstall();
    }
    std::atomic<bool> stop{false};
    vrel::MessageBroker::DeliverySequence deliveries;
    std::unique_ptr<Supervisor> supervisor = std::make_unique<Supervisor>(deliveries, stop, nullptr);
};

TEST_F(SupervisorAlone, FastDeliveriesNeverWarn) {
    // Each delivery is timed on its own, from its start.
    for (int i = 0; i < 20; ++i) {
        supervisor->deliveryStarted();
        std::this_thread::sleep_for(1ms);
        supervisor->deliveryFinished();
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(Recorder::countLines(warning), 0);
}

TEST_F(SupervisorAlone, A250msDeliveryWarnsExactlyTwice) {
    const auto start = std::chrono::steady_clock::now();
    supervisor->deliveryStarted();
    ASSERT_TRUE(Recorder::waitForLine(warning, 1));
    const auto first = std::chrono::steady_clock::now() - start;
    std::this_thread::sleep_until(start + 250ms);
    supervisor->deliveryFinished();
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(Recorder::countLines(warning), 2);
    EXPECT_GE(first, 100ms) << "a warning came early";
    for (const std::string& line : Recorder::lines()) EXPECT_EQ(line.size(), 48u);
}

// A logger that holds the watchdog up must not hide a delivery that starts
// and ends meanwhile: a 150 ms and then a 250 ms delivery, while the first
// warning's logger call lasts until both are over, still give 1 + 2 warnings.
Gate* warningGate = nullptr;
std::atomic<int> gatedWarnings{0};
void gatedLogger(const char* line) {
    if (std::string_view(line) != warning) return;
    if (++gatedWarnings == 1) warningGate->block();
}

TEST_F(SupervisorAlone, DeliveriesThatStartAndEndWhileTheLoggerRunsStillGetTheirWarnings) {
    using Clock = std::chrono::steady_clock;
    Gate gate;
    warningGate = &gate;
    gatedWarnings = 0;
    vrel_MessageBroker_setExternalDiagnosticLogger(gatedLogger);
    const auto firstStart = Clock::now();
    supervisor->deliveryStarted();
    gate.waitUntilBlocked();  // the watchdog is inside the logger
    std::this_thread::sleep_until(firstStart + 150ms);
    supervisor->deliveryFinished();
    const auto first = Clock::now() - firstStart;
    const auto secondStart = Clock::now();
    supervisor->deliveryStarted();
    std::this_thread::sleep_for(250ms);
    supervisor->deliveryFinished();
    const auto second = Clock::now() - secondStart;
    gate.open();
    // Stamps are coarse: a warning may be one tick short of a boundary.
    const auto full = [](Clock::duration d) { return static_cast<int>(d / 100ms); };
    const int fewest = full(first - 20ms) + full(second - 20ms);
    const int most = full(first + 5ms) + full(second + 5ms);
    const auto deadline = Clock::now() + patience;
    while (gatedWarnings < fewest && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    vrel_MessageBroker_setExternalDiagnosticLogger(nullptr);
    EXPECT_GE(gatedWarnings.load(), fewest) << "a slow logger removed warnings";
    EXPECT_LE(gatedWarnings.load(), most);
    warningGate = nullptr;
}

TEST_F(SupervisorAlone, StopEndsTheWatchdogPromptlyEvenMidDelivery) {
    supervisor->deliveryStarted();
    ASSERT_TRUE(Recorder::waitForLine(warning, 1));
    const auto start = std::chrono::steady_clock::now();
    stop = true;
    supervisor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 90ms) << "waited for the period instead of the signal";
    const int warnings = Recorder::countLines(warning);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(Recorder::countLines(warning), warnings);
}

TEST_F(SupervisorAlone, AnIdleWatchdogStopsAtOnceWithoutWarning) {
    const auto start = std::chrono::steady_clock::now();
    stop = true;
    supervisor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 90ms);
    EXPECT_EQ(Recorder::countLines(warning), 0);
}

}  // namespace
}  // namespace tmbtest

namespace tmbtest {
namespace {

// The watchdog through the whole library, with a logger that takes its time.
std::atomic<int> slowWarnings{0};
std::atomic<int> loggerMilliseconds{0};
void slowLogger(const char* line) {
    if (std::string_view(line) != warning) return;
    ++slowWarnings;
    std::this_thread::sleep_for(std::chrono::milliseconds(loggerMilliseconds.load()));
}

class SlowLogger : public BrokerTest {};

TEST_F(SlowLogger, ALongDeliveryGetsAWarningForEveryFullPeriodWhateverTheLoggerTakes) {
    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::duration::rep> callbackTook{0};
    inbox.hook = [&](const Delivery& d) {
        if (d.topic != "long") return;
        const auto start = Clock::now();
        std::this_thread::sleep_for(1050ms);
        callbackTook = (Clock::now() - start).count();
    };
    inbox.subscribe(1, {"long"});
    for (const int perLine : {30, 250}) {
        SCOPED_TRACE(perLine);
        slowWarnings = 0;
        loggerMilliseconds = perLine;
        vrel_MessageBroker_setExternalDiagnosticLogger(slowLogger);
        ASSERT_EQ(vrel_MessageBroker_publish("long", "", ""), 0);
        inbox.flush();
        // Warnings the logger held up arrive late, but they arrive.
        const auto took = Clock::duration(callbackTook.load());
        const int fewest = static_cast<int>(took / 100ms);
        const int most = static_cast<int>((took + 20ms) / 100ms);
        const auto deadline = Clock::now() + 10s;
        while (slowWarnings < fewest && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * perLine + 100));
        vrel_MessageBroker_setExternalDiagnosticLogger(nullptr);
        EXPECT_GE(slowWarnings.load(), fewest);
        EXPECT_LE(slowWarnings.load(), most);
    }
}

}  // namespace
}  // namespace tmbtest
