// terminate and init while a callback of the message in hand keeps calling
// the library: every call it makes acts on its own broker, never on freed
// state and never on the broker that replaces it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "helpers/Recorder.h"

namespace tmbtest {
namespace {

void ignore(void*, const char*, const char*, const char*) {}

// The busy subscriber: on "go" it publishes, creates, subscribes, destroys
// and unsubscribes in a loop for a while, counting what the calls return.
struct Busy {
    std::promise<void> started;
    std::atomic<int> calls{0};
    std::atomic<int> failures{0};  // results other than 0 and 1

    static void callback(void* userData, const char*, const char*, const char*) {
        auto* self = static_cast<Busy*>(userData);
        self->started.set_value();
        const auto until = std::chrono::steady_clock::now() + 30ms;
        for (int i = 0; i < 5000 && std::chrono::steady_clock::now() < until; ++i) {
            vrel_MessageBroker_Subscriber fresh{-1};
            const int results[] = {
                vrel_MessageBroker_publish("reply", "from", "the old broker"),
                vrel_MessageBroker_createSubscriber(&fresh, ignore, nullptr),
                vrel_MessageBroker_subscribe(&fresh, "reply"),
                vrel_MessageBroker_unsubscribe(&fresh, "reply"),
                vrel_MessageBroker_destroySubscriber(&fresh),
            };
            for (const int result : results) {
                self->calls.fetch_add(1, std::memory_order_relaxed);
                if (result != 0 && result != 1) self->failures.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
};

// Starts a busy callback in the current broker and returns once it runs.
void startBusy(Busy& busy) {
    vrel_MessageBroker_Subscriber subscriber{};
    ASSERT_EQ(vrel_MessageBroker_createSubscriber(&subscriber, Busy::callback, &busy), 0);
    ASSERT_EQ(vrel_MessageBroker_subscribe(&subscriber, "go"), 0);
    ASSERT_EQ(vrel_MessageBroker_publish("go", "", ""), 0);
    busy.started.get_future().wait();
}

// Holds the delivery thread of the next broker in its first log line, so
// that whatever reaches that broker's queue before the test looks stays
// there until the test subscribes to it.
std::mutex holdMutex;
std::condition_variable holdChanged;
bool holdArmed = false;
bool holding = false;

void holdingLogger(const char* line) {
    if (std::string_view(line) != "EventLoop starting") return;
    std::unique_lock lock(holdMutex);
    if (!holdArmed) return;
    holdArmed = false;
    holding = true;
    holdChanged.notify_all();
    holdChanged.wait_for(lock, patience, [] { return !holding; });
}

void release() {
    const std::lock_guard lock(holdMutex);
    holding = false;
    holdChanged.notify_all();
}

class ReplacingABusyBroker : public ::testing::Test {
protected:
    void SetUp() override { Recorder::install(); }
    void TearDown() override {
        release();
        EXPECT_EQ(vrel_MessageBroker_terminate(), 0);
        Recorder::uninstall();
    }
};

TEST_F(ReplacingABusyBroker, TerminateWhileACallbackKeepsCallingTheLibrary) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(vrel_MessageBroker_init(), 0);
        Busy busy;
        startBusy(busy);
        ASSERT_EQ(vrel_MessageBroker_terminate(), 0);
        EXPECT_GT(busy.calls.load(), 0);
        EXPECT_EQ(busy.failures.load(), 0);
        // Without a broker the library is as before the first init.
        vrel_MessageBroker_Subscriber probe{-1};
        EXPECT_EQ(vrel_MessageBroker_createSubscriber(&probe, ignore, nullptr), 1);
    }
    EXPECT_TRUE(Recorder::reports().empty());
}

TEST_F(ReplacingABusyBroker, InitWhileACallbackKeepsCallingTheLibraryLeavesTheNewBrokerUntouched) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(vrel_MessageBroker_init(), 0);
        Busy busy;
        startBusy(busy);
        {
            const std::lock_guard lock(holdMutex);
            holdArmed = true;
        }
        vrel_MessageBroker_setExternalDiagnosticLogger(holdingLogger);
        ASSERT_EQ(vrel_MessageBroker_init(), 0);
        {
            std::unique_lock lock(holdMutex);
            ASSERT_TRUE(holdChanged.wait_for(lock, patience, [] { return holding; }));
        }
        EXPECT_GT(busy.calls.load(), 0);
        EXPECT_EQ(busy.failures.load(), 0);

        // The old broker's callback created nothing here: ids start at 0.
        Inbox inbox;
        const vrel_MessageBroker_Subscriber everything = inbox.subscribe(1, {""});
        EXPECT_EQ(everything.id, 0);
        // And published nothing here: the held queue holds nothing of it.
        release();
        inbox.flush();
        EXPECT_EQ(inbox.size(), 0u) << "the old broker's callback published into the new broker";
        ASSERT_EQ(vrel_MessageBroker_terminate(), 0);
    }
    vrel_MessageBroker_setExternalDiagnosticLogger(nullptr);
}

}  // namespace
}  // namespace tmbtest
