// Two host processes, each with its own local broker and bridge, sharing one
// topic tree through one mosquitto; a plain MQTT client watches it all.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/MosquittoBroker.h"
#include "helpers/MqttObserver.h"
#include "helpers/Process.h"

namespace {

using namespace std::chrono_literals;
using bridgetest::MosquittoBroker;
using bridgetest::MqttObserver;
using bridgetest::Process;

constexpr auto patience = 20000ms;

// One tmb_bridge_host process, spoken to line by line.
class Host {
public:
    Host(const MosquittoBroker& broker, int qos, const std::string& reconnectMin = "50")
        : Host(broker.url(), qos, reconnectMin) {}
    Host(const std::string& url, int qos, const std::string& reconnectMin = "50")
        : process({TMB_BRIDGE_HOST, "--url", url, "--namespace", "P", "--export", "data", "--import", "data",
                   "--record", "data", "--qos", std::to_string(qos), "--reconnect-min", reconnectMin}) {
        EXPECT_TRUE(process.waitForLine("STARTED", patience));
    }

    std::string ask(const std::string& command, const std::string& answer) {
        process.writeLine(command);
        const auto line = process.waitForLine(answer, patience + 5s);
        EXPECT_TRUE(line.has_value()) << command;
        return line.value_or("");
    }
    void waitConnected() { EXPECT_EQ(ask("connected 20000", "CONNECTED"), "CONNECTED 1"); }
    void publish(const std::string& topic, int count, const std::string& prefix) {
        ask("publish " + topic + " " + std::to_string(count) + " " + prefix, "PUBLISHED");
    }
    std::size_t waitFor(std::size_t count) {
        return std::stoul(ask("wait " + std::to_string(count) + " 20000", "RECEIVED").substr(9));
    }
    std::vector<std::string> received() {
        process.writeLine("dump");
        std::vector<std::string> messages;
        while (const auto line = process.readLine(patience)) {
            if (*line == "END") break;
            messages.push_back(line->substr(4));
        }
        return messages;
    }
    std::map<std::string, std::uint64_t> counters(const std::string& command = "counters") {
        std::istringstream fields(ask(command, "COUNTERS").substr(9));
        std::map<std::string, std::uint64_t> values;
        for (std::string field; fields >> field;) {
            const std::size_t equals = field.find('=');
            values[field.substr(0, equals)] = std::stoull(field.substr(equals + 1));
        }
        return values;
    }

private:
    Process process;
};

// "data/s|m17|x" -> 17
int sequenceOf(const std::string& message) {
    const std::size_t start = message.find('|') + 2;
    return std::stoi(message.substr(start, message.find('|', start) - start));
}

std::vector<std::string> expectedStream(const std::string& topic, const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(topic + "|" + prefix + std::to_string(i) + "|x");
    return out;
}

// Hosts A and B at the QoS of the parameter, both connected, and an observer
// of the whole namespace. B connects first, so it listens before A speaks.
class TwoProcesses : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        hostB = std::make_unique<Host>(broker, GetParam());
        hostB->waitConnected();
        hostA = std::make_unique<Host>(broker, GetParam());
        hostA->waitConnected();
    }

    MosquittoBroker broker;
    MqttObserver observer{broker.port(), "P/#"};
    std::unique_ptr<Host> hostB;
    std::unique_ptr<Host> hostA;
};

TEST_P(TwoProcesses, MessagesFromAArriveInBOnceAndInOrderAndNeverComeBack) {
    Host& a = *hostA;
    Host& b = *hostB;
    constexpr int count = 1000;
    a.publish("data/s", count, "m");
    EXPECT_EQ(b.waitFor(count), static_cast<std::size_t>(count));
    ASSERT_TRUE(observer.waitFor(count, patience));
    std::this_thread::sleep_for(300ms);  // time for anything that should not come
    EXPECT_EQ(b.received(), expectedStream("data/s", "m", 0, count));
    EXPECT_EQ(a.received(), expectedStream("data/s", "m", 0, count)) << "A's own, delivered locally, and nothing more";
    EXPECT_EQ(observer.size(), static_cast<std::size_t>(count));
    for (const auto& message : observer.messages()) EXPECT_FALSE(message.retained);
    auto ca = a.counters();
    auto cb = b.counters();
    EXPECT_EQ(ca["exported"], static_cast<std::uint64_t>(count));
    EXPECT_EQ(ca["imported"], 0u);
    EXPECT_EQ(cb["imported"], static_cast<std::uint64_t>(count));
    EXPECT_EQ(cb["echoesSuppressed"], static_cast<std::uint64_t>(count)) << "B saw its imports on the way out";
    EXPECT_EQ(cb["exported"], 0u);
}

TEST_P(TwoProcesses, BothPublishingTheSameContentsAtOnceStayExact) {
    Host& a = *hostA;
    Host& b = *hostB;
    constexpr int count = 500;
    // Same topic, same strings, at the same time.
    a.publish("data/same", count, "v");
    b.publish("data/same", count, "v");
    EXPECT_EQ(a.waitFor(2 * count), static_cast<std::size_t>(2 * count));
    EXPECT_EQ(b.waitFor(2 * count), static_cast<std::size_t>(2 * count));
    ASSERT_TRUE(observer.waitFor(2 * count, patience));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(observer.size(), static_cast<std::size_t>(2 * count)) << "no loop, no loss";
    for (Host* host : {&a, &b}) {
        auto c = host->counters();
        EXPECT_EQ(c["exported"], static_cast<std::uint64_t>(count));
        EXPECT_EQ(c["imported"], static_cast<std::uint64_t>(count));
        EXPECT_EQ(c["echoesSuppressed"], static_cast<std::uint64_t>(count));
        // Each value twice: once its own, once the other's.
        std::map<std::string, int> seen;
        for (const std::string& message : host->received()) ++seen[message];
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
        for (const auto& [message, times] : seen) EXPECT_EQ(times, 2) << message;
    }
}

TEST_P(TwoProcesses, AForeignMessageIsImportedOnceByEachAndNeverSentAgain) {
    Host& a = *hostA;
    Host& b = *hostB;
    ASSERT_EQ(bridgetest::runToEnd({TMB_MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-V",
                                    "mqttv5", "-q", std::to_string(GetParam()), "-t", "P/data/foreign", "-m", "hello"}),
              0);
    EXPECT_EQ(a.waitFor(1), 1u);
    EXPECT_EQ(b.waitFor(1), 1u);
    ASSERT_TRUE(observer.waitFor(1, patience));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(observer.size(), 1u) << "neither bridge sent it out again";
    for (Host* host : {&a, &b}) {
        EXPECT_EQ(host->received(), std::vector<std::string>{"data/foreign|hello|"});
        auto c = host->counters();
        EXPECT_EQ(c["imported"], 1u);
        EXPECT_EQ(c["exported"], 0u);
        EXPECT_EQ(c["echoesSuppressed"], 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Qos, TwoProcesses, ::testing::Values(0, 1),
                         [](const auto& info) { return "qos" + std::to_string(info.param); });

TEST(TwoProcessesAcrossACrash, MosquittoKilledAndRestartedMidStream) {
    MosquittoBroker broker;
    Host a(broker, 1);
    Host b(broker, 1);
    a.waitConnected();
    b.waitConnected();
    // Before the crash: all of it arrives.
    a.publish("data/s", 500, "m");
    ASSERT_EQ(b.waitFor(500), 500u);
    // The crash, with the next part in flight and in A's queue.
    a.publish("data/s", 500, "n");
    broker.kill();
    broker.start();
    a.waitConnected();
    b.waitConnected();
    // After it: all of it arrives too.
    a.publish("data/s", 500, "o");
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        got = b.received();
        if (!got.empty() && got.back() == "data/s|o499|x") break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "data/s|o499|x");
    // In order, each message at most once but for QoS 1's duplicates after a
    // reconnect; nothing of before or after the crash missing.
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const std::string& message : got) {
        if (seen.insert(message).second) unique.push_back(message);
    }
    const auto rank = [](const std::string& message) {
        const char part = message[message.find('|') + 1];
        return (part == 'm' ? 0 : part == 'n' ? 1000 : 2000) + sequenceOf(message);
    };
    for (std::size_t i = 1; i < unique.size(); ++i) EXPECT_LT(rank(unique[i - 1]), rank(unique[i])) << unique[i];
    for (const auto& message : expectedStream("data/s", "m", 0, 500)) EXPECT_EQ(seen.count(message), 1u) << message;
    for (const auto& message : expectedStream("data/s", "o", 0, 500)) EXPECT_EQ(seen.count(message), 1u) << message;
    // A's counters balance: every message exported or counted as dropped.
    auto ca = a.counters("stop");
    EXPECT_EQ(ca["exported"] + ca["droppedQueueFull"] + ca["droppedDisconnected"] + ca["droppedAtStop"], 1500u);
    EXPECT_EQ(ca["reconnects"], 1u);
    EXPECT_EQ(b.counters()["reconnects"], 1u);
}

// The receiver's session outlives its connection: what the broker kept for
// it while it was away arrives once it is back, at QoS 1 nothing is lost.
// `outage` cuts the receiver off while the sender goes on and returns once
// the sender's messages are with the broker; the receiver comes back after.
void expectNothingLostAcross(const MosquittoBroker& broker, const std::function<void(Host& sender)>& outage,
                             bridgetest::TcpRelay& relay) {
    Host sender(broker, 1);
    Host receiver(relay.url(), 1);
    sender.waitConnected();
    receiver.waitConnected();
    sender.publish("data/s", 300, "m");
    ASSERT_EQ(receiver.waitFor(300), 300u);
    relay.cut();
    outage(sender);
    // The sender's messages are all with the broker, the receiver away.
    ASSERT_TRUE(receiver.ask("connected 0", "CONNECTED") == "CONNECTED 0");
    relay.restore();
    receiver.waitConnected();
    // At QoS 1 a message may come twice, so the count the host waits for
    // can be reached before the last distinct message is in: wait for the
    // distinct ones.
    receiver.waitFor(800);
    std::set<std::string> seen;
    for (int round = 0; round < 200; ++round) {
        seen.clear();
        for (const std::string& message : receiver.received()) seen.insert(message);
        if (seen.size() >= 800) break;
        std::this_thread::sleep_for(100ms);
    }
    std::size_t missing = 0;
    for (const auto& message : expectedStream("data/s", "m", 0, 300)) missing += seen.count(message) == 0 ? 1 : 0;
    for (const auto& message : expectedStream("data/s", "n", 0, 500)) missing += seen.count(message) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0u) << "of 800 at QoS 1";
    EXPECT_EQ(seen.size(), 800u);
    // What came in again after the reconnect is an import too: never sent
    // back out.
    // The echo is counted on the local delivery thread, after the import:
    // the two balance once the last import has been delivered.
    auto c = receiver.counters();
    for (int round = 0; round < 200 && c["echoesSuppressed"] != c["imported"]; ++round) {
        std::this_thread::sleep_for(50ms);
        c = receiver.counters();
    }
    EXPECT_EQ(c["exported"], 0u);
    EXPECT_EQ(c["echoesSuppressed"], c["imported"]);
}

void awaitExported(Host& sender, std::uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (sender.counters()["exported"] < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(sender.counters()["exported"], count);
}

TEST(SessionsAcrossOutages, AReceiverWhoseConnectionAloneIsCutLosesNothing) {
    MosquittoBroker broker;
    bridgetest::TcpRelay relay(broker.port());
    expectNothingLostAcross(
        broker,
        [](Host& sender) {
            sender.publish("data/s", 500, "n");
            awaitExported(sender, 800);
        },
        relay);
}

TEST(SessionsAcrossOutages, MosquittoKilledAndRestartedWithPersistenceLosesNothingAtQos1) {
    MosquittoBroker broker({.persistence = true});
    bridgetest::TcpRelay relay(broker.port());
    expectNothingLostAcross(
        broker,
        [&](Host& sender) {
            // Autosaved on every change: the receiver's session is on disk.
            std::this_thread::sleep_for(1500ms);
            broker.kill();
            sender.publish("data/s", 500, "n");  // queued in the sender's bridge
            broker.start();
            sender.waitConnected();
            awaitExported(sender, 800);
        },
        relay);
}

}  // namespace
