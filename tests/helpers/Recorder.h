// Test helpers: record what the library hands to the error handler, the
// logger and subscriber callbacks, and wait for it with generous timeouts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TarnwellMessageBroker.h"

namespace tmbtest {

using namespace std::chrono_literals;

// Timing on shared machines is noisy: waits are long, and only bound a hang.
constexpr auto patience = 20s;

struct Report {
    int code;
    std::string message;
    bool operator==(const Report&) const = default;
};

// Everything the error handler and the logger received, process-wide.
class Recorder {
public:
    static void install();    // installs both hooks and clears the records
    static void uninstall();  // removes both hooks
    static std::vector<Report> reports();
    static std::vector<std::string> lines();
    static int countLines(const std::string& line);
    static bool waitForLine(const std::string& line, int count = 1);
    static void clear();
};

struct Delivery {
    int subscriber;  // the tag the test gave the subscriber
    std::string topic;
    std::string data1;
    std::string data2;
    bool operator==(const Delivery&) const = default;
};

// Collects deliveries from the subscribers it creates, each known by a tag;
// `hook`, if set, runs inside every callback on the delivery thread.
class Inbox {
public:
    Inbox() = default;
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // Creates a subscriber tagged `tag` and subscribes it to `topics`.
    vrel_MessageBroker_Subscriber subscribe(int tag, std::initializer_list<const char*> topics);

    std::vector<Delivery> deliveries() const;
    std::vector<int> order() const;  // tags, in the order called
    std::size_t size() const;
    void clear();  // forgets what was received
    bool waitFor(std::size_t count) const;

    // Publishes to a topic of its own and waits until the delivery thread has
    // reached it: every message published before has then been offered.
    void flush();

    std::function<void(const Delivery&)> hook;

private:
    struct Slot {
        Inbox* inbox;
        int tag;
    };
    static void callback(void* userData, const char* topic, const char* data1, const char* data2);

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Delivery> received;
    std::deque<Slot> slots;
    int flushes = 0;
    bool flushReady = false;
};

// Holds one callback until the test opens it. Single use.
class Gate {
public:
    void block();             // in the callback: announce arrival, wait for open()
    void waitUntilBlocked();  // in the test
    void open();              // idempotent

private:
    std::promise<void> arrived;
    std::promise<void> opening;
    std::shared_future<void> opened = opening.get_future().share();
    std::once_flag openOnce;
};

// Base fixture: recorder installed and a fresh broker. The inbox is a member
// so that it outlives the broker, which TearDown terminates.
class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Inbox inbox;
};

}  // namespace tmbtest
