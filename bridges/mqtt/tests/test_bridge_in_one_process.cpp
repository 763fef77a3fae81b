// One host process with its local broker and a bridge, a real mosquitto on
// 127.0.0.1, and a plain MQTT client watching the namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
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
using bridgetest::TestCertificates;
using Config = tarnwell::MqttBridge::Config;
using Counters = vrel_MqttBridge_Counters;

using bridgetest::eventually;
using bridgetest::patience;

// Status events, as the callback hands them over.
struct StatusLog {
    std::mutex mutex;
    std::vector<std::pair<vrel_MqttBridge_Event, std::string>> events;
    // The callback captures `this`, so the log must outlive the bridge. The tests declare it
    // before the bridge, and locals are destroyed in reverse order. The text is copied because a
    // string_view does not own its characters.
    tarnwell::MqttBridge::StatusCallback callback() {
        return [this](vrel_MqttBridge_Event event, std::string_view text) {
            const std::lock_guard lock(mutex);
            events.emplace_back(event, std::string(text));
        };
    }
    // Locks the mutex itself, so a thread that already holds it must not call this.
    std::vector<std::string> texts(vrel_MqttBridge_Event event) {
        const std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [e, text] : events) {
            if (e == event) out.push_back(text);
        }
        return out;
    }
};

// With the namespace P, a local data/x goes out as P/data/x, and P/in/y comes in as in/y. The
// short reconnect times, 50 to 500 ms, keep the tests that go through failed attempts quick.
Config configFor(const std::string& url) {
    Config config;
    config.url = url;
    config.topicNamespace = "P";
    config.exportPrefixes = {"data"};
    config.importPrefixes = {"in"};
    config.reconnectMin = 50ms;
    config.reconnectMax = 500ms;
    return config;
}

bool connected(const tarnwell::MqttBridge& bridge) { return bridge.counters().connected == 1; }

// The second number in statm is the resident set in pages. With pages of 4096 bytes, 2500 pages
// give 2500 * 4 = 10000 KB. If the file cannot be read, the result is 0.
long residentKilobytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// GoogleTest builds a new fixture for each test, so each one has its own session. As a member it
// outlives the locals of the test body, the bridges and subscribers among them.
class OneProcess : public ::testing::Test {
protected:
    tarnwell::Session session;
};

// Goes through the C interface, where a refusal is a return code with a text in the caller's
// buffer. Each step changes the same config just enough to give one reason for refusal, and the
// text is searched for a word that belongs to that reason, so a refusal on other grounds does not
// pass.
TEST_F(OneProcess, StartRefusesWhatCannotWorkAndStartsNothing) {
    vrel_MqttBridge_Config config;
    vrel_MqttBridge_defaultConfig(&config);
    const char* const prefixes[] = {"data"};
    config.url = "mqtt://127.0.0.1:1";
    config.topicNamespace = "$SYS";
    config.exportPrefixes = prefixes;
    config.exportPrefixCount = 1;
    vrel_MqttBridge* bridge = nullptr;
    char error[256] = {};
    EXPECT_EQ(vrel_MqttBridge_start(&config, &bridge, error, sizeof error), vrel_MqttBridge_Ret_Refused);
    EXPECT_EQ(bridge, nullptr);
    EXPECT_NE(std::string(error).find("$"), std::string::npos) << error;

    config.topicNamespace = "P";
    config.url = "mqtts://127.0.0.1:1";
    config.tlsCaFile = "/nonexistent/ca.pem";
    EXPECT_EQ(vrel_MqttBridge_start(&config, &bridge, error, sizeof error), vrel_MqttBridge_Ret_Refused);
    EXPECT_NE(std::string(error).find("CA file"), std::string::npos) << error;

    // Without a local broker there is nothing to bridge.
    config.url = "mqtt://127.0.0.1:1";
    config.tlsCaFile = nullptr;
    // Takes the local broker away under the fixture's session. The init further down must bring it
    // back before the session ends with the fixture.
    ASSERT_EQ(vrel_MessageBroker_terminate(), vrel_MessageBroker_Ret_Success);
    EXPECT_EQ(vrel_MqttBridge_start(&config, &bridge, error, sizeof error), vrel_MqttBridge_Ret_Refused);
    EXPECT_NE(std::string(error).find("vrel_MessageBroker_init"), std::string::npos) << error;
    ASSERT_EQ(vrel_MessageBroker_init(), vrel_MessageBroker_Ret_Success);
    EXPECT_EQ(vrel_MqttBridge_stop(nullptr, 0, nullptr), vrel_MqttBridge_Ret_Refused);
}

// Linux lists each thread of the process as a folder in /proc/self/task, with its name in the file
// comm. The kernel keeps at most 15 characters of a name, which "Tarnwell/Bridge" just fills.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

TEST_F(OneProcess, TheBridgesThreadHasANameOfItsOwn) {
    MosquittoBroker broker;
    tarnwell::MqttBridge bridge(configFor(broker.url()));
    ASSERT_TRUE(eventually([] {
        const auto names = threadNames();
        // Exactly one of each: a second thread with the same name fails the test as surely as a
        // missing one.
        return std::count(names.begin(), names.end(), "Tarnwell/Bridge") == 1 &&
               std::count(names.begin(), names.end(), "Tarnwell/MB") == 1 &&
               std::count(names.begin(), names.end(), "Tarnwell/MB/S") == 1;
    }));
}

TEST_F(OneProcess, ABridgeStartedBeforeTheBrokerSendsWhatWasQueuedOnceItComes) {
    // The port is chosen although nothing listens yet, so the url is already valid and the
    // bridge's first attempts fail.
    MosquittoBroker broker({.startLater = true});
    StatusLog status;
    Config config = configFor(broker.url());
    config.qos = 1;  // acknowledged: exported then means "the broker has it"
    config.onStatus = status.callback();
    tarnwell::MqttBridge bridge(config);
    for (int i = 0; i < 10; ++i) tarnwell::publish("data/early", std::to_string(i), "");
    // Waiting for a failed attempt proves that the bridge really tried while the broker was down;
    // only then does exported == 0 say something.
    ASSERT_TRUE(eventually([&] { return bridge.counters().connectFailures >= 1; }));
    EXPECT_EQ(bridge.counters().exported, 0u);
    broker.start();
    ASSERT_TRUE(eventually([&] { return bridge.counters().exported == 10; }));
    const Counters c = bridge.counters();
    EXPECT_EQ(c.connects, 1u);
    // Failed attempts before the first success are not reconnects: the counters end at one connect
    // and no reconnect.
    EXPECT_EQ(c.reconnects, 0u);
    EXPECT_EQ(c.connected, 1u);
    EXPECT_FALSE(status.texts(vrel_MqttBridge_ConnectFailed).empty());
    EXPECT_EQ(status.texts(vrel_MqttBridge_Connected).size(), 1u);
}

TEST_F(OneProcess, TopicsMqttCannotCarryAreCountedAndTheConnectionStaysUp) {
    MosquittoBroker broker;
    // Subscribed before the bridge exists, so that nothing the bridge sends can be missed.
    MqttObserver observer(broker.port(), "P/#");
    tarnwell::MqttBridge bridge(configFor(broker.url()));
    ASSERT_TRUE(eventually([&] { return connected(bridge); }));
    std::string deep = "data";
    for (int level = 0; level < 199; ++level) deep += "/l";  // P + 200 levels: 201 in all
    // Four topics that must stay behind: two with wildcards, which MQTT forbids in a published
    // topic, one with a level too many, and one that is not valid UTF-8. Each adds one to
    // unmappableOut.
    for (const std::string& topic : {std::string("data/+/x"), std::string("data/#"), deep, std::string("data/\xff")}) {
        tarnwell::publish(topic, "never", "sent");
    }
    tarnwell::publish("data/ok", "fine", "");
    ASSERT_TRUE(observer.waitFor(1, patience));
    // That nothing more comes cannot be waited for, so a wrongly sent message gets 200 ms to show
    // up before the list is read.
    std::this_thread::sleep_for(200ms);
    const auto seen = observer.messages();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].topic, "P/data/ok");
    // The two data parts travel as one payload with a zero byte between them: "fine" and an empty
    // second part make five bytes. The explicit length is needed, as the constructor would
    // otherwise stop at the zero.
    EXPECT_EQ(seen[0].payload, std::string("fine\0", 5));
    EXPECT_FALSE(seen[0].retained);
    const Counters c = bridge.counters();
    EXPECT_EQ(c.unmappableOut, 4u);
    EXPECT_EQ(c.connects, 1u) << "the broker never dropped the connection";
    EXPECT_EQ(c.connected, 1u);
    // A topic of exactly 200 levels still goes.
    tarnwell::publish(deep.substr(0, deep.size() - 2), "deep", "");
    ASSERT_TRUE(observer.waitFor(2, patience));
}

TEST_F(OneProcess, WhatComesInIsCheckedMappedAndBounded) {
    MosquittoBroker broker;
    Config config = configFor(broker.url());
    // Set between the payload sizes used below: 2000 bytes are over it, the short ones far under
    // it.
    config.maxIncomingBytes = 1000;
    tarnwell::MqttBridge bridge(config);
    std::mutex mutex;
    std::vector<std::string> local;
    // Joins topic and both parts with bars, so that a single string shows where the payload was
    // split.
    tarnwell::Subscriber recorder([&](std::string_view topic, std::string_view data1, std::string_view data2) {
        const std::lock_guard lock(mutex);
        local.push_back(std::string(topic) + "|" + std::string(data1) + "|" + std::string(data2));
    });
    recorder.subscribe("in");
    ASSERT_TRUE(eventually([&] { return connected(bridge); }));
    const std::string pub = TMB_MOSQUITTO_PUB;
    const std::string port = std::to_string(broker.port());
    // The payload comes from a file because a command-line argument cannot hold a zero byte. With
    // QoS 1 the program waits for the broker's acknowledgement, so the messages reach the broker
    // in the order of the calls. A failed ASSERT leaves only this lambda, not the test.
    const auto send = [&](const std::string& topic, const std::string& file) {
        ASSERT_EQ(bridgetest::runToEnd(
                      {pub, "-h", "127.0.0.1", "-p", port, "-V", "mqttv5", "-q", "1", "-t", topic, "-f", file}),
                  0);
    };
    const std::string dir = bridgetest::makeTemporaryFolder("tmb-payloads");
    const auto file = [&](const std::string& name, const std::string& bytes) {
        // The unnamed stream is destroyed at the end of the statement, which writes out and closes
        // the file before its path is handed on. Binary mode keeps the bytes as they are.
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
        return dir + "/" + name;
    };
    // The first zero byte splits a payload. Without one, everything is the first part and the
    // second is empty; "a\0b" gives a and b; "end\0" gives end and an empty second part. A second
    // zero byte makes the payload unmappable.
    send("P/in/plain", file("plain", "no zero byte"));
    send("P/in/pair", file("pair", std::string("a\0b", 3)));
    send("P/in/bad", file("bad", std::string("a\0b\0c", 5)));
    send("P/in/big", file("big", std::string(2000, 'x')));
    // Over the Maximum Packet Size the bridge asked for: the broker drops it
    // and never sends it, so no counter of the bridge sees it.
    send("P/in/huge", file("huge", std::string(64 * 1024, 'x')));
    send("P/in/last", file("last", std::string("end\0", 4)));
    // Three of the six are good: plain, pair and last. As last is sent at the end, the third
    // import comes after the bad and the big one, and their counters can be checked below.
    ASSERT_TRUE(eventually([&] { return bridge.counters().imported == 3; }));
    // Imported means published locally; the local delivery follows.
    ASSERT_TRUE(eventually([&] {
        const std::lock_guard lock(mutex);
        return local.size() >= 3;
    }));
    {
        const std::lock_guard lock(mutex);
        EXPECT_EQ(local, (std::vector<std::string>{"in/plain|no zero byte|", "in/pair|a|b", "in/last|end|"}));
    }
    const Counters c = bridge.counters();
    EXPECT_EQ(c.unmappableIn, 1u) << "a second zero byte";
    EXPECT_EQ(c.droppedIncoming, 1u) << "over maxIncomingBytes, within the packet size: the huge one never came";
    EXPECT_EQ(c.exported, 0u) << "nothing under an export prefix";
    bridgetest::removeFolder(dir);
}

TEST_F(OneProcess, TheQueueBoundHoldsWhileTheBrokerIsDown) {
    MosquittoBroker broker({.startLater = true});  // never started
    Config config = configFor(broker.url());
    config.queueMaxMessages = 100;
    tarnwell::MqttBridge bridge(config);
    const std::string kilobyte(1024, 'k');
    // Measured once the bridge is up, so that its own start does not count as growth.
    const long before = residentKilobytes();
    // In steps, so that the local broker's own queue stays short and what
    // grows is the bridge's.
    for (int step = 1; step <= 200; ++step) {
        for (int i = 0; i < 100; ++i) tarnwell::publish("data/x", kilobyte, "");
        ASSERT_TRUE(eventually([&] {
            const Counters c = bridge.counters();
            // Each message is either still queued or counted as dropped, so the sum is the number
            // published so far. After step 3 that is 200 dropped + 100 queued = 300. Reaching it
            // also shows that the bridge has taken in the whole step.
            return c.droppedDisconnected + c.queued == 100u * static_cast<unsigned>(step);
        }));
    }
    const Counters c = bridge.counters();
    EXPECT_EQ(c.queued, 100u);
    // 200 steps of 100 are 20000 messages; less the 100 still queued, 19900 were dropped.
    EXPECT_EQ(c.droppedDisconnected, 19900u);
    EXPECT_EQ(c.exported, 0u);
    // 20 MB went through; the bridge keeps 100 KB of it. (AddressSanitizer
    // holds freed memory back, so there the counters alone say it.)
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(residentKilobytes() - before, 8 * 1024);
#else
    static_cast<void>(before);
#endif
    // With no broker to drain to, the 100 queued messages move to droppedAtStop and the queue ends
    // empty.
    const Counters last = bridge.stop(100ms);
    EXPECT_EQ(last.droppedAtStop, 100u);
    EXPECT_EQ(last.queued, 0u);
}

TEST_F(OneProcess, StopDrainsWhatIsQueuedAndIsRefusedInsideALocalCallback) {
    MosquittoBroker broker;
    MqttObserver observer(broker.port(), "P/#");
    Config config = configFor(broker.url());
    config.qos = 1;
    std::optional<tarnwell::MqttBridge> bridge(std::in_place, config);
    ASSERT_TRUE(eventually([&] { return connected(*bridge); }));
    // -1 means that the callback has not run yet, 0 that stop went through, anything else is the
    // error's code. It is atomic because the test polls it while the callback sets it.
    std::atomic<int> refused{-1};
    // Uses the bridge by reference. Declared after it, the subscriber is destroyed first, so no
    // callback meets a bridge that is gone.
    tarnwell::Subscriber stopper([&](std::string_view, std::string_view, std::string_view) {
        try {
            bridge->stop(0ms);
            refused = 0;
        } catch (const tarnwell::BridgeError& error) {
            refused = error.code();
        }
    });
    // "control" is under no export prefix, so this message does not count towards the 2000 below.
    stopper.subscribe("control");
    tarnwell::publish("control", "", "");
    ASSERT_TRUE(eventually([&] { return refused != -1; }));
    EXPECT_EQ(refused.load(), vrel_MqttBridge_Ret_Refused);
    // Stop at once: what still waits in the local broker's queue reaches
    // the bridge and goes out within the drain time.
    for (int i = 0; i < 2000; ++i) tarnwell::publish("data/stream", std::to_string(i), "");
    const Counters last = bridge->stop(10s);
    // The sum shows that no message vanished uncounted; the next check, that none was given up.
    EXPECT_EQ(last.exported + last.droppedAtStop, 2000u);
    EXPECT_EQ(last.droppedAtStop, 0u) << "ten seconds are plenty on loopback";
    EXPECT_TRUE(observer.waitFor(2000, patience)) << observer.size();
    // The wait ends at 2000 or more, so the exact size is checked as well: a message sent twice
    // would make it 2001.
    EXPECT_EQ(observer.size(), 2000u);
}

TEST_F(OneProcess, TlsWithTheRightCaConnectsAndAWrongCaIsRefused) {
    // Declared before the broker, which uses these files, so that they are removed only after it
    // has ended.
    TestCertificates certificates;
    MosquittoBroker broker({.tlsCertFile = certificates.serverCertFile,
                            .tlsKeyFile = certificates.serverKeyFile,
                            .tlsCaFile = certificates.caFile,
                            .requireClientCertificate = true});
    struct Case {
        const char* name;
        std::optional<std::string> ca;
        bool clientCertificate;
        bool connects;
    };
    // One case connects, and each of the others spoils one thing: a CA that did not sign the
    // server's certificate makes the bridge turn the broker down, and a missing client certificate
    // makes the broker turn the bridge down.
    const std::vector<Case> cases = {
        {"right CA and client certificate", certificates.caFile, true, true},
        {"wrong CA", certificates.otherCaFile, true, false},
        {"no client certificate", certificates.caFile, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatusLog status;
        Config config = configFor(broker.url());
        config.tlsCaFile = c.ca;
        if (c.clientCertificate) {
            config.tlsCertFile = certificates.clientCertFile;
            config.tlsKeyFile = certificates.clientKeyFile;
        }
        config.onStatus = status.callback();
        tarnwell::MqttBridge bridge(config);
        if (c.connects) {
            EXPECT_TRUE(eventually([&] { return connected(bridge); }));
        } else {
            // A second failure shows that the bridge keeps trying after a refusal, while connects
            // stays 0.
            EXPECT_TRUE(eventually([&] { return bridge.counters().connectFailures >= 2; }));
            EXPECT_EQ(bridge.counters().connects, 0u);
            const auto failures = status.texts(vrel_MqttBridge_ConnectFailed);
            ASSERT_FALSE(failures.empty());
            // TLS 1.3 tells the client of a missing certificate only after
            // its handshake; the library's own error line comes along.
            EXPECT_NE(failures.front().find(c.clientCertificate ? "TLS" : "certificate"), std::string::npos)
                << failures.front();
        }
    }
}

TEST_F(OneProcess, AWrongPasswordIsReportedClearlyAndNeverShown) {
    MosquittoBroker broker({.user = std::make_pair(std::string("bridge"), std::string("right-secret"))});
    // Both passwords contain "secret" and the user name does not, so one search for that word
    // finds either password in a status text.
    for (const std::string password : {"wrong-secret", "right-secret"}) {
        SCOPED_TRACE(password);
        StatusLog status;
        Config config = configFor(broker.url());
        config.username = "bridge";
        config.password = password;
        config.onStatus = status.callback();
        tarnwell::MqttBridge bridge(config);
        if (password == "right-secret") {
            EXPECT_TRUE(eventually([&] { return connected(bridge); }));
            continue;
        }
        ASSERT_TRUE(eventually([&] { return !status.texts(vrel_MqttBridge_ConnectFailed).empty(); }));
        const std::string text = status.texts(vrel_MqttBridge_ConnectFailed).front();
        EXPECT_NE(text.find("refused the connection"), std::string::npos) << text;
        EXPECT_NE(text.find("Not authorized"), std::string::npos) << text;
        EXPECT_EQ(bridge.counters().connects, 0u);
        // Taken only after the last call of texts(), which locks the same non-recursive mutex. It
        // is needed because the bridge still runs and may add events during the loop.
        const std::lock_guard lock(status.mutex);
        for (const auto& [event, line] : status.events) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST_F(OneProcess, CountersAreReadForTheKnownLayoutsOnlyAndAnOldCallerGetsItsOwn) {
    MosquittoBroker broker;
    tarnwell::MqttBridge::Config config = configFor(broker.url());
    vrel_MqttBridge_Config c;
    vrel_MqttBridge_defaultConfig(&c);
    const char* const exports[] = {"data"};
    c.url = config.url.c_str();
    c.topicNamespace = "P";
    c.exportPrefixes = exports;
    c.exportPrefixCount = 1;
    vrel_MqttBridge* bridge = nullptr;
    ASSERT_EQ(vrel_MqttBridge_start(&c, &bridge, nullptr, 0), vrel_MqttBridge_Ret_Success);
    ASSERT_TRUE(eventually([&] {
        Counters now{};
        // The caller states the size of its struct before each read; the library goes by it to
        // tell which layout it may fill.
        now.size = sizeof now;
        return vrel_MqttBridge_readCounters(bridge, &now) == vrel_MqttBridge_Ret_Success && now.connected == 1;
    }));
    // A caller with the first layout (up to `queued`, 120 bytes): the bytes
    // after it stay as they were.
    constexpr std::uint32_t firstLayout = offsetof(Counters, queued) + sizeof(std::uint64_t);
    static_assert(firstLayout == 120);
    // 16 bytes longer than the struct, so that a write past its end shows up too.
    unsigned char buffer[sizeof(Counters) + 16];
    std::memset(buffer, 0xAB, sizeof buffer);
    // Only the size field, at the front of the struct, is set to 120; the rest of the buffer keeps
    // the pattern 0xAB. The buffer is then read as the struct, and the result copied back into
    // `old` for the checks.
    Counters old;
    std::memcpy(&old, buffer, sizeof old);
    old.size = firstLayout;
    std::memcpy(buffer, &old.size, sizeof old.size);
    ASSERT_EQ(vrel_MqttBridge_readCounters(bridge, reinterpret_cast<Counters*>(buffer)), vrel_MqttBridge_Ret_Success);
    std::memcpy(&old, buffer, sizeof old);
    EXPECT_EQ(old.size, firstLayout);
    EXPECT_EQ(old.connected, 1u);
    EXPECT_EQ(old.connects, 1u);
    // Starts at byte 120, the first one that a caller with the old layout does not own, and runs
    // through the 16 extra bytes.
    for (std::size_t i = firstLayout; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 0xAB) << "byte " << i;
    // Every other size is refused, and nothing is written.
    for (const std::uint32_t size :
         {0u, 4u, 8u, firstLayout - 8, firstLayout + 8, static_cast<std::uint32_t>(sizeof(Counters)) + 8}) {
        SCOPED_TRACE(size);
        Counters other{};
        // Among the sizes are 112 and 128, one 64-bit field less and one more than the first
        // layout, so a size merely near a known one is refused too. The live bridge has connected
        // once, so a struct that was filled in after all would show connects as 1, not 0.
        other.size = size;
        EXPECT_EQ(vrel_MqttBridge_readCounters(bridge, &other), vrel_MqttBridge_Ret_Refused);
        EXPECT_EQ(other.connects, 0u);
    }
    Counters last{};
    last.size = sizeof last;
    ASSERT_EQ(vrel_MqttBridge_stop(bridge, 0, &last), vrel_MqttBridge_Ret_Success);
    EXPECT_EQ(last.size, sizeof last);
    EXPECT_EQ(last.brokerCount, 1u);
    EXPECT_EQ(last.brokerInUse, 1u);
}

TEST_F(OneProcess, BrokerUrlsAreTriedInTurnAndTheOneInUseIsShown) {
    MosquittoBroker first({.startLater = true});  // down at start
    MosquittoBroker second;
    StatusLog status;
    Config config = configFor(first.url());
    config.alternateUrls = {second.url()};
    config.qos = 1;
    config.onStatus = status.callback();
    tarnwell::MqttBridge bridge(config);
    ASSERT_TRUE(eventually([&] { return connected(bridge); }));
    // Brokers are counted from 1, the main url first and the alternates after it, so 2 is the only
    // alternate here.
    EXPECT_EQ(bridge.counters().brokerInUse, 2u);
    EXPECT_EQ(bridge.counters().brokerCount, 2u);
    const auto up = status.texts(vrel_MqttBridge_Connected);
    ASSERT_FALSE(up.empty());
    EXPECT_NE(up.back().find(":" + std::to_string(second.port()) + " (broker 2 of 2)"), std::string::npos) << up.back();
    const auto failed = status.texts(vrel_MqttBridge_ConnectFailed);
    ASSERT_FALSE(failed.empty());
    EXPECT_NE(failed.front().find("(broker 1 of 2)"), std::string::npos) << failed.front();
    {
        // The observer lives in a block of its own, so that it has left the second broker before
        // that one is killed.
        MqttObserver observer(second.port(), "P/#");
        tarnwell::publish("data/a", "to the second", "");
        EXPECT_TRUE(observer.waitFor(1, patience));
    }
    // The second goes, the first comes: the bridge moves over.
    first.start();
    // Subscribed at the first broker before the second goes, so that it is in place when the
    // bridge moves over.
    MqttObserver observer(first.port(), "P/#");
    second.kill();
    // Both conditions are needed: just after the kill the counters may still show the old
    // connection, with broker 2 in use.
    ASSERT_TRUE(eventually([&] { return connected(bridge) && bridge.counters().brokerInUse == 1; }));
    EXPECT_GE(bridge.counters().reconnects, 1u);
    tarnwell::publish("data/b", "to the first", "");
    ASSERT_TRUE(observer.waitFor(1, patience));
    EXPECT_EQ(observer.messages().front().topic, "P/data/b");
}

TEST_F(OneProcess, TheLibrarysVersionIsTheHeadersAndTheProjects) {
    // The number built into the library must equal the header's in full; between the bridge and
    // the message broker only the major number must agree.
    EXPECT_EQ(vrel_MqttBridge_version(), static_cast<std::uint32_t>(TARNWELL_MQTT_BRIDGE_VERSION));
    EXPECT_EQ(TARNWELL_MQTT_BRIDGE_VERSION_MAJOR, TARNWELL_MESSAGE_BROKER_VERSION_MAJOR);
}

TEST_F(OneProcess, AFixedClientIdResumesItsSessionAfterTheBridgeIsStartedAgain) {
    MosquittoBroker broker;
    Config config = configFor(broker.url());
    // A broker need keep only messages of QoS 1 or 2 for a client that is away, and it delivers at
    // the lower of the publisher's and the subscription's QoS. So both this and the -q 1 below are
    // needed.
    config.qos = 1;
    config.clientId = "tarnwell-test-fixed-id";
    std::mutex mutex;
    std::vector<std::string> local;
    tarnwell::Subscriber recorder([&](std::string_view topic, std::string_view data1, std::string_view) {
        const std::lock_guard lock(mutex);
        local.push_back(std::string(topic) + "|" + std::string(data1));
    });
    recorder.subscribe("in");
    {
        tarnwell::MqttBridge first(config);
        ASSERT_TRUE(eventually([&] { return connected(first); }));
    }
    // Sent while no bridge runs: the broker keeps them in the session.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(bridgetest::runToEnd({TMB_MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-V",
                                        "mqttv5", "-q", "1", "-t", "P/in/kept", "-m", std::to_string(i)}),
                  0);
    }
    tarnwell::MqttBridge second(config);
    ASSERT_TRUE(eventually([&] {
        const std::lock_guard lock(mutex);
        return local.size() >= 5;
    }));
    // Leaves time for a repeated delivery to arrive; the exact comparison then checks order,
    // completeness and the absence of repeats.
    std::this_thread::sleep_for(200ms);
    // Declared last, this lock is released first, before the bridge and the subscriber are
    // destroyed, so a callback waiting for the mutex can still finish.
    const std::lock_guard lock(mutex);
    EXPECT_EQ(local, (std::vector<std::string>{"in/kept|0", "in/kept|1", "in/kept|2", "in/kept|3", "in/kept|4"}));
}

}  // namespace
