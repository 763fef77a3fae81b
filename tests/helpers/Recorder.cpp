/*
 * Captures what the broker reports, logs and delivers, and lets tests wait for it. Broker
 * callbacks append under a mutex and notify a condition variable; tests take copies or wait with a
 * time limit. Reports and lines are global, because their handlers carry no user data, while
 * deliveries belong to the Inbox reached through the slot given as user data. The fixture installs
 * the handlers before starting the broker and removes them after terminating it.
 */
#include "helpers/Recorder.h"

#include <algorithm>

namespace tmbtest {
namespace {

std::mutex recordMutex;
std::condition_variable recordChanged;
std::vector<Report> recordedReports;
std::vector<std::string> recordedLines;

void recordReport(vrel_MessageBroker_Ret code, const char* message) {
    const std::lock_guard lock(recordMutex);
    recordedReports.push_back({static_cast<int>(code), message});
    recordChanged.notify_all();
}

void recordLine(const char* line) {
    const std::lock_guard lock(recordMutex);
    recordedLines.emplace_back(line);
    recordChanged.notify_all();
}

// Marks the slot of the inbox's own flush subscriber; a test that used this tag would be counted
// as a flush.
constexpr int flushTag = -1000;
constexpr const char* flushTopic = "tmbtest-flush";

}  // namespace

void Recorder::install() {
    clear();
    vrel_MessageBroker_setErrorHandler(recordReport);
    vrel_MessageBroker_setExternalDiagnosticLogger(recordLine);
}

void Recorder::uninstall() {
    vrel_MessageBroker_setErrorHandler(nullptr);
    vrel_MessageBroker_setExternalDiagnosticLogger(nullptr);
}

std::vector<Report> Recorder::reports() {
    const std::lock_guard lock(recordMutex);
    return recordedReports;
}

std::vector<std::string> Recorder::lines() {
    const std::lock_guard lock(recordMutex);
    return recordedLines;
}

int Recorder::countLines(const std::string& line) {
    const std::lock_guard lock(recordMutex);
    return static_cast<int>(std::count(recordedLines.begin(), recordedLines.end(), line));
}

// Lines recorded since the last clear count too, so one that came before the call is not missed.
// Returns false when patience runs out.
bool Recorder::waitForLine(const std::string& line, int count) {
    std::unique_lock lock(recordMutex);
    return recordChanged.wait_for(
        lock, patience, [&] { return std::count(recordedLines.begin(), recordedLines.end(), line) >= count; });
}

void Recorder::clear() {
    const std::lock_guard lock(recordMutex);
    recordedReports.clear();
    recordedLines.clear();
}

void Inbox::callback(void* userData, const char* topic, const char* data1, const char* data2) {
    auto* slot = static_cast<Slot*>(userData);
    Inbox& inbox = *slot->inbox;
    Delivery delivery{slot->tag, topic, data1, data2};
    if (delivery.topic == flushTopic) {
        // A subscriber to the empty topic also receives the flush message; it must neither record
        // it nor end the wait.
        if (slot->tag != flushTag) return;  // not part of what tests look at
        const std::lock_guard lock(inbox.mutex);
        ++inbox.flushes;
        inbox.changed.notify_all();
        return;
    }
    // Runs without the lock, so a hook may block or query the inbox. The delivery becomes visible
    // to waiters only once the hook has returned.
    if (inbox.hook) inbox.hook(delivery);
    const std::lock_guard lock(inbox.mutex);
    inbox.received.push_back(std::move(delivery));
    inbox.changed.notify_all();
}

vrel_MessageBroker_Subscriber Inbox::subscribe(int tag, std::initializer_list<const char*> topics) {
    Slot* slot = nullptr;
    {
        const std::lock_guard lock(mutex);
        // This address outlives the lock and comes back in every callback, so growing slots must
        // not move its elements.
        slot = &slots.emplace_back(Slot{this, tag});
    }
    vrel_MessageBroker_Subscriber subscriber{-1};
    EXPECT_EQ(vrel_MessageBroker_createSubscriber(&subscriber, callback, slot), vrel_MessageBroker_Ret_Success);
    for (const char* topic : topics) {
        EXPECT_EQ(vrel_MessageBroker_subscribe(&subscriber, topic), vrel_MessageBroker_Ret_Success);
    }
    return subscriber;
}

std::vector<Delivery> Inbox::deliveries() const {
    const std::lock_guard lock(mutex);
    return received;
}

std::vector<int> Inbox::order() const {
    const std::lock_guard lock(mutex);
    std::vector<int> tagsCalled;
    for (const Delivery& delivery : received) tagsCalled.push_back(delivery.subscriber);
    return tagsCalled;
}

std::size_t Inbox::size() const {
    const std::lock_guard lock(mutex);
    return received.size();
}

void Inbox::clear() {
    const std::lock_guard lock(mutex);
    received.clear();
}

bool Inbox::waitFor(std::size_t count) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, patience, [&] { return received.size() >= count; });
}

// Publishes a marker and waits for it to come back, relying on messages being delivered in
// publishing order. The first call also creates a subscriber, which takes an id.
void Inbox::flush() {
    if (!flushReady) {
        static_cast<void>(subscribe(flushTag, {flushTopic}));
        flushReady = true;
    }
    int target = 0;
    {
        const std::lock_guard lock(mutex);
        // Taken before publishing, since the marker may arrive before the wait begins: with 3
        // flushes seen, the wait ends at 4.
        target = flushes + 1;
    }
    ASSERT_EQ(vrel_MessageBroker_publish(flushTopic, "", ""), vrel_MessageBroker_Ret_Success);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, patience, [&] { return flushes >= target; })) << "delivery stalled";
}

// Works once per Gate, as does waitUntilBlocked: a second set_value or get_future on the same
// promise throws.
void Gate::block() {
    arrived.set_value();
    opened.wait();
}

void Gate::waitUntilBlocked() { arrived.get_future().wait(); }

void Gate::open() {
    // Makes repeated calls harmless; a second set_value would throw.
    std::call_once(openOnce, [this] { opening.set_value(); });
}

void BrokerTest::SetUp() {
    Recorder::install();
    ASSERT_EQ(vrel_MessageBroker_init(), vrel_MessageBroker_Ret_Success);
    // The delivery thread announces itself asynchronously; start from there.
    ASSERT_TRUE(Recorder::waitForLine("EventLoop starting"));
}

void BrokerTest::TearDown() {
    // Terminates while the handlers are still in place, so what shutdown reports is recorded too.
    EXPECT_EQ(vrel_MessageBroker_terminate(), vrel_MessageBroker_Ret_Success);
    Recorder::uninstall();
}

}  // namespace tmbtest
