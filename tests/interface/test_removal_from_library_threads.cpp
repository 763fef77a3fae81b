// A logger that destroys subscribers, called on the library's own threads
// while the broker is being built or taken apart: the removal asks whether
// it runs on the delivery thread at moments when the broker's handle of
// that thread is being written. Under ThreadSanitizer, any read of that
// handle there is a data race.
#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>

#include "helpers/Recorder.h"

namespace tmbtest {
namespace {

std::atomic<bool> destroyOnStart{false};
std::atomic<bool> destroyOnWarning{false};
vrel_MessageBroker_Subscriber victim{};
std::atomic<int> destroyResults{0};  // destroys that returned 0
std::atomic<int> destroyFailures{0};

void recordDestroy(vrel_MessageBroker_Ret result) {
    ++(result == vrel_MessageBroker_Ret_Success ? destroyResults : destroyFailures);
}

std::atomic<bool> warned{false};     // the watchdog's logger holds its first warning
std::atomic<bool> delivered{false};  // the slow delivery's callback is over

// Destroys `victim` on the lines the test asks for. On a warning it first
// waits until the slow callback is over, while the host is in terminate:
// the warning was due before the stop, and its line is written while the
// host joins the delivery thread and goes on to take the broker apart.
void destroyingLogger(const char* line) {
    const std::string_view text(line);
    if (text == "EventLoop starting" && destroyOnStart) recordDestroy(vrel_MessageBroker_destroySubscriber(&victim));
    if (text == "WARNING: Callbacks are taking longer than 100ms\n" && destroyOnWarning.exchange(false)) {
        warned = true;
        for (int i = 0; i < 5000 && !delivered; ++i) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);
        recordDestroy(vrel_MessageBroker_destroySubscriber(&victim));
    }
}

class RemovalFromLibraryThreads : public ::testing::Test {
protected:
    void SetUp() override {
        Recorder::install();
        destroyResults = 0;
        destroyFailures = 0;
        vrel_MessageBroker_setExternalDiagnosticLogger(destroyingLogger);
    }
    void TearDown() override {
        destroyOnStart = false;
        destroyOnWarning = false;
        vrel_MessageBroker_setExternalDiagnosticLogger(nullptr);
        EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
        Recorder::uninstall();
    }
};

// The delivery thread logs its start while the constructor that started it
// may still be storing its handle.
TEST_F(RemovalFromLibraryThreads, OnTheDeliveryThreadsFirstLine) {
    destroyOnStart = true;
    victim.id = 1000;  // never registered: the removal is accepted all the same
    constexpr int rounds = 20;
    for (int round = 1; round <= rounds; ++round) {
        ASSERT_EQ(vrel_MessageBroker_init(), 0);
        for (int i = 0; i < 20000 && destroyResults + destroyFailures < round; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(destroyResults + destroyFailures, round);
    }
    EXPECT_EQ(destroyResults, rounds);
    EXPECT_EQ(destroyFailures, 0);
}

// The watchdog's logger, called with a warning before the stop, destroys a
// subscriber while terminate, on the host thread, joins the delivery
// thread; the removal waits for the delivery in hand like any removal off
// the delivery thread.
TEST_F(RemovalFromLibraryThreads, OnTheWatchdogDuringTerminate) {
    ASSERT_EQ(vrel_MessageBroker_init(), 0);
    Inbox inbox;
    inbox.subscribe(1, {"slow"});
    victim = inbox.subscribe(2, {"other"});
    ASSERT_EQ(victim.id, 1);
    inbox.hook = [](const Delivery& d) {
        if (d.topic != "slow") return;
        std::this_thread::sleep_for(300ms);
        delivered = true;
    };
    warned = false;
    delivered = false;
    destroyOnWarning = true;
    ASSERT_EQ(vrel_MessageBroker_publish("slow", "", ""), 0);
    for (int i = 0; i < 5000 && !warned; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(warned);
    EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
    EXPECT_EQ(destroyResults, 1) << "the watchdog's logger destroyed the victim";
    EXPECT_EQ(destroyFailures, 0);
}

}  // namespace
}  // namespace tmbtest
