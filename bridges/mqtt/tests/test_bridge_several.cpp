// Several bridges in one process on one local broker, and two processes
// that each bridge two namespaces into each other: whatever the overlap of
// their prefixes and namespaces, no message goes round, and each subscriber
// gets each message exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TarnwellMessageBroker.hpp"
#include "TarnwellMqttBridge.hpp"
#include "helpers/Eventually.h"
#include "helpers/MosquittoBroker.h"
#include "helpers/MqttObserver.h"
#include "helpers/Process.h"

namespace {

using namespace std::chrono_literals;
using bridgetest::MosquittoBroker;
using bridgetest::MqttObserver;
using bridgetest::Process;
using Config = tarnwell::MqttBridge::Config;
using Copies = std::map<std::string, int>;  // "topic|payload" -> how often seen

using bridgetest::eventually;
using bridgetest::patience;

// Retries 50 to 500 ms apart keep a failed connection attempt from using up a test's waiting time.
// MQTT allows redelivery at QoS 1, so the exact counts below need connections that stay up.
Config bridgeConfig(const MosquittoBroker& broker, const std::string& topicNamespace, std::vector<std::string> exports,
                    std::vector<std::string> imports) {
    Config config;
    config.url = broker.url();
    config.topicNamespace = topicNamespace;
    config.exportPrefixes = std::move(exports);
    config.importPrefixes = std::move(imports);
    config.qos = 1;
    config.reconnectMin = 50ms;
    config.reconnectMax = 500ms;
    return config;
}

// Counts copies per topic and payload, so a duplicate shows as a 2 and a stray message as an
// additional key; comparing whole maps catches both.
Copies copiesOf(MqttObserver& observer) {
    Copies copies;
    for (const auto& message : observer.messages()) ++copies[message.topic + "|" + message.payload];
    return copies;
}

// Every message the local broker delivers, host and imported alike.
class LocalRecorder {
public:
    LocalRecorder() { subscriber.subscribe(""); }
    Copies copies() {
        const std::lock_guard lock(mutex);
        return seen;
    }
    // Adds up the copies and not the keys, since a message going round raises its own count
    // without adding a key. One message seen once and another three times give 4, from 2 entries.
    std::size_t total() {
        const std::lock_guard lock(mutex);
        std::size_t all = 0;
        for (const auto& [message, times] : seen) all += static_cast<std::size_t>(times);
        return all;
    }

private:
    std::mutex mutex;
    Copies seen;
    // Declared last so that it is built after the mutex and the map its callback uses, and
    // destroyed before them. The callback holds this, so a recorder must stay where it was built.
    tarnwell::Subscriber subscriber{[this](std::string_view topic, std::string_view data1, std::string_view data2) {
        const std::lock_guard lock(mutex);
        // Both data parts go into the key: publish("x/1", "host", "") is counted under x/1|host|,
        // with a closing bar before the empty second part.
        ++seen[std::string(topic) + "|" + std::string(data1) + "|" + std::string(data2)];
    }};
};

// Publishes from a separate client process, so the message is none of the bridges' own traffic.
// ASSERT_EQ returns from this function only: after a failure the calling test goes on.
void publishForeign(const MosquittoBroker& broker, const std::string& topic, const std::string& text) {
    ASSERT_EQ(bridgetest::runToEnd({TMB_MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-V",
                                    "mqttv5", "-q", "1", "-t", topic, "-m", text}),
              0);
}

// Waits until nothing new has come for two seconds (or gives up after the
// patience): a loop would keep the totals growing.
void awaitQuiet(const std::vector<std::function<std::size_t()>>& totals) {
    const auto sum = [&] {
        std::size_t all = 0;
        for (const auto& total : totals) all += total();
        return all;
    };
    std::size_t last = sum();
    auto quietSince = std::chrono::steady_clock::now();
    // Running out of time is not reported here; the callers' exact counts must catch traffic that
    // still goes on.
    const auto deadline = quietSince + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
        const std::size_t now = sum();
        // The two seconds count from the last change seen: if the sum last moves at 1.3 s, the
        // wait ends at about 3.3 s.
        if (now != last) {
            last = now;
            quietSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quietSince >= 2s) {
            return;
        }
    }
}

bool connected(const tarnwell::MqttBridge& bridge) { return bridge.counters().connected == 1; }

class SeveralBridges : public ::testing::Test {
protected:
    tarnwell::Session session;
    MosquittoBroker broker;
};

// x/1 leaves through one as P/x/1, which two imports and must drop, as the local subscribers
// already have it. P/x/f comes in through two as x/f, which one exports and must hold back, as the
// broker already has it. y/1 and P/y/f do the same with the roles swapped.
TEST_F(SeveralBridges, TwoBridgesWithCrossedPrefixesOnOneNamespaceCarryEachMessageOnce) {
    MqttObserver observer(broker.port(), "P/#");
    LocalRecorder local;
    // One exports what the other imports, and the other way round.
    tarnwell::MqttBridge one(bridgeConfig(broker, "P", {"x"}, {"y"}));
    tarnwell::MqttBridge two(bridgeConfig(broker, "P", {"y"}, {"x"}));
    // The foreign messages are not retained, so a bridge that is not yet connected would miss
    // them.
    ASSERT_TRUE(eventually([&] { return connected(one) && connected(two); }));
    tarnwell::publish("x/1", "host", "");
    tarnwell::publish("y/1", "host", "");
    publishForeign(broker, "P/x/f", "foreign");
    publishForeign(broker, "P/y/f", "foreign");
    awaitQuiet({[&] { return observer.size(); }, [&] { return local.total(); }});

    // A host message with an empty second part reaches MQTT as its text and a null byte. The
    // length is given because a plain literal would end at that null: 5 characters of topic, the
    // bar, 4 of host and the null make 11.
    EXPECT_EQ(copiesOf(observer), (Copies{{std::string("P/x/1|host\0", 11), 1},
                                          {std::string("P/y/1|host\0", 11), 1},
                                          {"P/x/f|foreign", 1},
                                          {"P/y/f|foreign", 1}}));
    EXPECT_EQ(local.copies(), (Copies{{"x/1|host|", 1}, {"y/1|host|", 1}, {"x/f|foreign|", 1}, {"y/f|foreign|", 1}}));
    for (const tarnwell::MqttBridge* bridge : {&one, &two}) {
        // Each counter of one stands for one message: x/1 exported, P/y/f imported, P/y/1 ignored,
        // x/f suppressed. For two these are y/1, P/x/f, P/x/1 and y/f.
        const auto c = bridge->counters();
        EXPECT_EQ(c.exported, 1u) << "its host message, and not the other's import";
        EXPECT_EQ(c.imported, 1u) << "the foreign message only";
        EXPECT_EQ(c.ownTrafficIgnored, 1u) << "the other bridge's export, come back";
        EXPECT_EQ(c.echoesSuppressed, 1u) << "the other bridge's import, seen on the way out";
    }
}

// x/1 goes out once per namespace, to P through one and to Q through three. An import is not
// passed on: y/f from P stays out of Q, and x/g from Q stays out of P, although the export
// prefixes of three and one cover them.
TEST_F(SeveralBridges, ThreeBridgesOverTwoNamespacesCarryEachMessageOnce) {
    MqttObserver observerP(broker.port(), "P/#");
    MqttObserver observerQ(broker.port(), "Q/#");
    LocalRecorder local;
    tarnwell::MqttBridge one(bridgeConfig(broker, "P", {"x"}, {"y"}));
    tarnwell::MqttBridge two(bridgeConfig(broker, "P", {"y"}, {"x"}));
    // Everything out to Q and everything of Q in: over the other two's.
    tarnwell::MqttBridge three(bridgeConfig(broker, "Q", {""}, {""}));
    ASSERT_TRUE(eventually([&] { return connected(one) && connected(two) && connected(three); }));
    tarnwell::publish("x/1", "host", "");
    publishForeign(broker, "P/y/f", "foreign");
    publishForeign(broker, "Q/x/g", "foreign");
    publishForeign(broker, "Q/z/h", "foreign");
    awaitQuiet({[&] { return observerP.size(); }, [&] { return observerQ.size(); }, [&] { return local.total(); }});

    EXPECT_EQ(copiesOf(observerP), (Copies{{std::string("P/x/1|host\0", 11), 1}, {"P/y/f|foreign", 1}}));
    EXPECT_EQ(copiesOf(observerQ),
              (Copies{{std::string("Q/x/1|host\0", 11), 1}, {"Q/x/g|foreign", 1}, {"Q/z/h|foreign", 1}}));
    EXPECT_EQ(local.copies(),
              (Copies{{"x/1|host|", 1}, {"y/f|foreign|", 1}, {"x/g|foreign|", 1}, {"z/h|foreign|", 1}}));
    EXPECT_EQ(three.counters().exported, 1u) << "x/1 only: the imports of one and two stay in";
    EXPECT_EQ(one.counters().exported, 1u) << "x/1 only: x/g came in through three";
}

TEST_F(SeveralBridges, ASecondBridgeThatWouldCarryAPathTwiceIsRefusedWithTheReason) {
    tarnwell::MqttBridge first(bridgeConfig(broker, "P", {"x"}, {"y"}));
    struct Case {
        const char* name;
        std::string topicNamespace;
        std::vector<std::string> exports;
        std::vector<std::string> imports;
        bool refused;
    };
    // Two bridges clash when namespace and direction are the same and one prefix lies within the
    // other, whichever is the wider. Another namespace or the opposite direction is a different
    // path; the last case is the pair the crossed-prefix test runs with.
    const std::vector<Case> cases = {
        {"exports below the first's", "P", {"x/a"}, {}, true},
        {"exports above the first's", "P", {""}, {}, true},
        {"imports the first's imports", "P", {}, {"y"}, true},
        {"the same prefixes in another namespace", "Q", {"x"}, {"y"}, false},
        {"exports what the first imports", "P", {"y"}, {"x"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            tarnwell::MqttBridge second(bridgeConfig(broker, c.topicNamespace, c.exports, c.imports));
            EXPECT_FALSE(c.refused);
        } catch (const tarnwell::BridgeError& error) {
            EXPECT_TRUE(c.refused) << error.what();
            EXPECT_EQ(error.code(), vrel_MqttBridge_Ret_Refused);
            EXPECT_NE(std::string(error.what()).find("twice"), std::string::npos) << error.what();
        }
    }
    // Once the first has stopped, its path is free.
    first.stop(0ms);
    // The object first still exists here, so stopping alone must free its prefixes. This bridge
    // joins two refused cases: x/a below x, and the same import y.
    EXPECT_NO_THROW(tarnwell::MqttBridge(bridgeConfig(broker, "P", {"x/a"}, {"y"})));
}

// One tmb_bridge_host process with a bridge per namespace.
class Host {
public:
    // Waits for STARTED before sending the first command, then for the connection, so that a test
    // can publish at once. A reply that never comes becomes an empty string and fails the
    // comparison.
    Host(const MosquittoBroker& broker, const std::vector<std::string>& namespaces)
        : process(arguments(broker, namespaces)) {
        EXPECT_TRUE(process.waitForLine("STARTED", patience));
        process.writeLine("connected 20000");
        EXPECT_EQ(process.waitForLine("CONNECTED", patience + 5s).value_or(""), "CONNECTED 1");
    }
    // The host process numbers the messages: data/one, 100 and m are expected to give
    // data/one|m0|x up to data/one|m99|x.
    void publish(const std::string& topic, int count, const std::string& prefix) {
        process.writeLine("publish " + topic + " " + std::to_string(count) + " " + prefix);
        EXPECT_TRUE(process.waitForLine("PUBLISHED", patience));
    }
    // The 9 skipped characters are RECEIVED and a space, so "RECEIVED 300" gives 300. No reply in
    // time counts as 0.
    std::size_t received() {
        process.writeLine("wait 0 0");
        const auto line = process.waitForLine("RECEIVED", patience);
        return line ? std::stoul(line->substr(9)) : 0;
    }
    // Reads one line per delivery until END. A time-out ends the loop too, leaving a partial map
    // for the caller's size check to catch.
    Copies copies() {
        process.writeLine("dump");
        Copies copies;
        while (const auto line = process.readLine(patience)) {
            if (*line == "END") break;
            ++copies[line->substr(4)];
        }
        return copies;
    }

private:
    static std::vector<std::string> arguments(const MosquittoBroker& broker,
                                              const std::vector<std::string>& namespaces) {
        std::vector<std::string> argv = {TMB_BRIDGE_HOST, "--url",    broker.url(), "--export", "data", "--import",
                                         "data",          "--record", "data",       "--qos",    "1"};
        for (const std::string& name : namespaces) {
            argv.push_back("--namespace");
            argv.push_back(name);
        }
        return argv;
    }
    Process process;
};

// Each host sends its 100 messages to both A and B and takes the other's from both. So each
// namespace carries 200 messages, and each host sees 100 of its own plus 2 x 100 of the other's:
// 300 deliveries under 200 keys. Passing an import from A on to B would raise these numbers.
TEST(TwoProcessesTwoNamespaces, EachBridgingBothNamespacesIntoTheOtherCarriesEachMessageOncePerPath) {
    MosquittoBroker broker;
    MqttObserver observerA(broker.port(), "A/#");
    MqttObserver observerB(broker.port(), "B/#");
    Host first(broker, {"A", "B"});
    Host second(broker, {"A", "B"});
    constexpr int count = 100;
    first.publish("data/one", count, "m");
    second.publish("data/two", count, "n");
    awaitQuiet({[&] { return observerA.size(); }, [&] { return observerB.size(); }, [&] { return first.received(); },
                [&] { return second.received(); }});

    // On MQTT: each message once per namespace.
    EXPECT_EQ(observerA.size(), 2u * count);
    EXPECT_EQ(observerB.size(), 2u * count);
    for (const auto* observer : {&observerA, &observerB}) {
        // copiesOf takes a non-const reference; the cast is sound because the observers themselves
        // are not const.
        for (const auto& [message, times] : copiesOf(const_cast<MqttObserver&>(*observer))) {
            EXPECT_EQ(times, 1) << message;
        }
    }
    // Locally: its own once, the other's once per namespace it came through.
    for (auto [host, own, other] :
         {std::tuple{&first, "data/one|m", "data/two|n"}, std::tuple{&second, "data/two|n", "data/one|m"}}) {
        const Copies copies = host->copies();
        EXPECT_EQ(copies.size(), 2u * count);
        for (int i = 0; i < count; ++i) {
            // Asking count first makes a missing message read as 0 and fail the check; at alone
            // would throw and end the test.
            EXPECT_EQ(copies.count(own + std::to_string(i) + "|x") ? copies.at(own + std::to_string(i) + "|x") : 0, 1);
            EXPECT_EQ(copies.count(other + std::to_string(i) + "|x") ? copies.at(other + std::to_string(i) + "|x") : 0,
                      2);
        }
    }
}

}  // namespace
