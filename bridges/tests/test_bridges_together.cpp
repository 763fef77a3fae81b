// An MQTT bridge and a NATS bridge in one process, their prefixes
// overlapping both ways, against a mosquitto and a 3-node NATS cluster of
// the test's own on 127.0.0.1: a message imported through either is
// delivered locally once and never exported through the other; two such
// processes in a ring over the two engines pass each message on once and
// fall quiet.
//
// Built twice: linked to both bridge libraries, and (TMB_BRIDGES_BY_DLOPEN)
// loading them with dlopen and RTLD_LOCAL as two plug-ins would, each
// bridge in a namespace of symbols of its own. Either way the process must
// have one import registry.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "TarnwellMessageBroker.hpp"
#include "TarnwellMqttBridge.h"
#include "TarnwellNatsBridge.h"
#include "helpers/Eventually.h"
#include "helpers/MosquittoBroker.h"
#include "helpers/MqttObserver.h"
#include "helpers/NatsCluster.h"
#include "helpers/Process.h"

namespace {

using namespace std::chrono_literals;
using bridgetest::eventually;
using bridgetest::MosquittoBroker;
using bridgetest::MqttObserver;
using bridgetest::patience;
using natstest::NatsCluster;

// A host that died must fail the test, not end it by SIGPIPE.
const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// The two bridges' C interfaces, linked or looked up in what dlopen loaded.
struct Bridges {
    decltype(&vrel_MqttBridge_defaultConfig) mqttDefaultConfig = nullptr;
    decltype(&vrel_MqttBridge_start) mqttStart = nullptr;
    decltype(&vrel_MqttBridge_stop) mqttStop = nullptr;
    decltype(&vrel_MqttBridge_readCounters) mqttCounters = nullptr;
    decltype(&vrel_NatsBridge_defaultConfig) natsDefaultConfig = nullptr;
    decltype(&vrel_NatsBridge_start) natsStart = nullptr;
    decltype(&vrel_NatsBridge_stop) natsStop = nullptr;
    decltype(&vrel_NatsBridge_readCounters) natsCounters = nullptr;
};

#ifdef TMB_BRIDGES_BY_DLOPEN
template <typename F>
void lookUp(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
    if (function == nullptr) throw std::runtime_error(std::string("no ") + name);
}

Bridges loadBridges() {
    // Never closed: a library's threads and registry go with the process.
    void* mqtt = dlopen(TMB_MQTT_BRIDGE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    void* nats = dlopen(TMB_NATS_BRIDGE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (mqtt == nullptr || nats == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
    Bridges b;
    lookUp(mqtt, "vrel_MqttBridge_defaultConfig", b.mqttDefaultConfig);
    lookUp(mqtt, "vrel_MqttBridge_start", b.mqttStart);
    lookUp(mqtt, "vrel_MqttBridge_stop", b.mqttStop);
    lookUp(mqtt, "vrel_MqttBridge_readCounters", b.mqttCounters);
    lookUp(nats, "vrel_NatsBridge_defaultConfig", b.natsDefaultConfig);
    lookUp(nats, "vrel_NatsBridge_start", b.natsStart);
    lookUp(nats, "vrel_NatsBridge_stop", b.natsStop);
    lookUp(nats, "vrel_NatsBridge_readCounters", b.natsCounters);
    return b;
}
#else
Bridges loadBridges() {
    return {&vrel_MqttBridge_defaultConfig, &vrel_MqttBridge_start,         &vrel_MqttBridge_stop,
            &vrel_MqttBridge_readCounters,  &vrel_NatsBridge_defaultConfig, &vrel_NatsBridge_start,
            &vrel_NatsBridge_stop,          &vrel_NatsBridge_readCounters};
}
#endif

// A plain libnats client subscribed to `subject`: what the cluster carries.
class NatsObserver {
public:
    NatsObserver(const std::string& url, const char* subject) {
        if (natsConnection_ConnectTo(&connection, url.c_str()) != NATS_OK ||
            natsConnection_Subscribe(&subscription, connection, subject, &NatsObserver::onMessage, this) != NATS_OK ||
            natsConnection_Flush(connection) != NATS_OK) {
            throw std::runtime_error("the NATS observer cannot subscribe");
        }
    }
    ~NatsObserver() {
        natsSubscription_Destroy(subscription);
        natsConnection_Destroy(connection);
    }
    NatsObserver(const NatsObserver&) = delete;
    NatsObserver& operator=(const NatsObserver&) = delete;

    void publish(const char* subject, const char* data) {
        ASSERT_EQ(natsConnection_PublishString(connection, subject, data), NATS_OK);
        ASSERT_EQ(natsConnection_Flush(connection), NATS_OK);
    }
    std::multiset<std::string> subjects() {
        const std::lock_guard lock(mutex);
        return received;
    }

private:
    static void onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* self) {
        auto& observer = *static_cast<NatsObserver*>(self);
        {
            const std::lock_guard lock(observer.mutex);
            observer.received.insert(natsMsg_GetSubject(message));
        }
        natsMsg_Destroy(message);
    }

    natsConnection* connection = nullptr;
    natsSubscription* subscription = nullptr;
    std::mutex mutex;  // guards `received`, written on libnats's thread
    std::multiset<std::string> received;
};

// What the local broker delivers under a prefix.
class LocalRecorder {
public:
    explicit LocalRecorder(const std::string& prefix)
        : subscriber([this](std::string_view topic, std::string_view, std::string_view) {
              const std::lock_guard lock(mutex);
              topics.emplace_back(topic);
          }) {
        subscriber.subscribe(prefix);
    }
    std::vector<std::string> received() {
        const std::lock_guard lock(mutex);
        return topics;
    }

private:
    std::mutex mutex;  // guards `topics`, written on the delivery thread
    std::vector<std::string> topics;
    tarnwell::Subscriber subscriber;
};

std::multiset<std::string> topicsOf(MqttObserver& observer) {
    std::multiset<std::string> topics;
    for (const auto& m : observer.messages()) topics.insert(m.topic);
    return topics;
}

}  // namespace

TEST(BridgesTogether, AnImportThroughEitherEngineIsDeliveredOnceAndNeverExportedThroughTheOther) {
    const Bridges api = loadBridges();
    MosquittoBroker mosquitto;
    NatsCluster cluster(NatsCluster::Options{3, false, 0});
    tarnwell::Session session;
    LocalRecorder local("t");

    // Both carry "t" out and in: each imports what the other exports.
    const char* prefixes[] = {"t"};
    const std::string mqttUrl = mosquitto.url();
    vrel_MqttBridge_Config mqttConfig;
    api.mqttDefaultConfig(&mqttConfig);
    mqttConfig.url = mqttUrl.c_str();
    mqttConfig.topicNamespace = "M";
    mqttConfig.exportPrefixes = mqttConfig.importPrefixes = prefixes;
    mqttConfig.exportPrefixCount = mqttConfig.importPrefixCount = 1;
    mqttConfig.qos = 1;
    mqttConfig.reconnectMinMs = 50;
    const std::string natsUrl = cluster.url(0);
    const char* natsUrls[] = {natsUrl.c_str()};
    vrel_NatsBridge_Config natsConfig;
    api.natsDefaultConfig(&natsConfig);
    natsConfig.urls = natsUrls;
    natsConfig.urlCount = 1;
    natsConfig.subjectNamespace = "N";
    natsConfig.exportPrefixes = natsConfig.importPrefixes = prefixes;
    natsConfig.exportPrefixCount = natsConfig.importPrefixCount = 1;
    char error[256] = "";
    vrel_MqttBridge* mqtt = nullptr;
    vrel_NatsBridge* nats = nullptr;
    ASSERT_EQ(api.mqttStart(&mqttConfig, &mqtt, error, sizeof error), vrel_MqttBridge_Ret_Success) << error;
    ASSERT_EQ(api.natsStart(&natsConfig, &nats, error, sizeof error), vrel_NatsBridge_Ret_Success) << error;
    vrel_MqttBridge_Counters mc{};
    vrel_NatsBridge_Counters nc{};
    const auto read = [&] {
        mc.size = sizeof mc;
        nc.size = sizeof nc;
        EXPECT_EQ(api.mqttCounters(mqtt, &mc), vrel_MqttBridge_Ret_Success);
        EXPECT_EQ(api.natsCounters(nats, &nc), vrel_NatsBridge_Ret_Success);
    };
    ASSERT_TRUE(eventually([&] {
        read();
        return mc.connected == 1 && nc.connected == 1;
    }));
    MqttObserver mqttSeen(mosquitto.port(), "M/#");
    NatsObserver natsSeen(cluster.url(1), "N.>");
    std::this_thread::sleep_for(1s);  // interest crosses the cluster's routes

    // A local message goes out through both: the paths are open.
    tarnwell::publish("t/local", "l", "");
    ASSERT_TRUE(mqttSeen.waitFor(1, patience));
    ASSERT_TRUE(eventually([&] { return natsSeen.subjects().count("N.t.local") == 1; }));

    // One foreign message through each engine, one after the other.
    const std::string pub = TMB_MOSQUITTO_PUB;
    ASSERT_EQ(bridgetest::runToEnd({pub, "-h", "127.0.0.1", "-p", std::to_string(mosquitto.port()), "-V", "mqttv5",
                                    "-q", "1", "-t", "M/t/fromMqtt", "-m", "m"}),
              0);
    ASSERT_TRUE(eventually([&] { return local.received().size() >= 2; }));
    natsSeen.publish("N.t.fromNats", "n");
    ASSERT_TRUE(eventually([&] { return local.received().size() >= 3; }));
    std::this_thread::sleep_for(1500ms);  // a copy sent on, or one come back, would be here by now

    EXPECT_EQ(local.received(), (std::vector<std::string>{"t/local", "t/fromMqtt", "t/fromNats"}))
        << "each delivered locally once";
    EXPECT_EQ(topicsOf(mqttSeen), (std::multiset<std::string>{"M/t/fromMqtt", "M/t/local"}))
        << "the NATS import was exported through MQTT";
    EXPECT_EQ(natsSeen.subjects(), (std::multiset<std::string>{"N.t.fromNats", "N.t.local"}))
        << "the MQTT import was exported through NATS";
    read();
    EXPECT_EQ(mc.exported, 1u);
    EXPECT_EQ(nc.exported, 1u);
    EXPECT_EQ(mc.imported, 1u);
    EXPECT_EQ(nc.imported, 1u);
    EXPECT_EQ(mc.echoesSuppressed, 2u) << "its own import and the NATS bridge's";
    EXPECT_EQ(nc.echoesSuppressed, 2u) << "its own import and the MQTT bridge's";
    EXPECT_EQ(api.mqttStop(mqtt, 1000, nullptr), vrel_MqttBridge_Ret_Success);
    EXPECT_EQ(api.natsStop(nats, 1000, nullptr), vrel_NatsBridge_Ret_Success);
}

#ifndef TMB_BRIDGES_BY_DLOPEN
namespace {

// One bridges_host process, spoken to line by line.
class Host {
public:
    Host(const MosquittoBroker& mosquitto, const NatsCluster& cluster, int node, const std::string& out,
         const std::string& in)
        : process({TMB_BRIDGES_HOST, "--mqtt-url", mosquitto.url(), "--nats-url", cluster.url(node), "--mqtt-export",
                   out, "--mqtt-import", in, "--nats-export", in, "--nats-import", out}) {
        EXPECT_TRUE(process.waitForLine("STARTED", patience));
    }
    std::string ask(const std::string& command, const std::string& answer) {
        process.writeLine(command);
        const auto line = process.waitForLine(answer, patience + 5s);
        EXPECT_TRUE(line.has_value()) << command;
        return line.value_or("");
    }
    std::vector<std::string> received() {
        process.writeLine("dump");
        std::vector<std::string> out;
        while (const auto line = process.readLine(patience)) {
            if (*line == "END") break;
            out.push_back(line->substr(4));
        }
        return out;
    }
    std::size_t count() { return std::stoul(ask("count", "RECEIVED").substr(9)); }

private:
    bridgetest::Process process;
};

}  // namespace

TEST(BridgesTogether, TwoProcessesInARingOverBothEnginesGetEachMessageOnceAndFallQuiet) {
    MosquittoBroker mosquitto;
    NatsCluster cluster(NatsCluster::Options{3, false, 0});
    // p exports "a" through MQTT and imports it through NATS, q the other
    // way round; "b" likewise from q through MQTT, and from p through NATS.
    // Each process's NATS bridge exports what its MQTT bridge imports, and
    // its MQTT bridge what its NATS bridge imports, were imports exported
    // again.
    Host p(mosquitto, cluster, 0, "a", "b");
    Host q(mosquitto, cluster, 1, "b", "a");
    EXPECT_EQ(p.ask("connected 40000", "CONNECTED"), "CONNECTED");
    EXPECT_EQ(q.ask("connected 40000", "CONNECTED"), "CONNECTED");
    std::this_thread::sleep_for(1s);  // interest crosses the cluster's routes
    constexpr int count = 100;
    const std::string n = " " + std::to_string(count) + " ";
    p.ask("publish a/p" + n + "PM", "PUBLISHED");  // to q through MQTT
    p.ask("publish b/p" + n + "PN", "PUBLISHED");  // to q through NATS
    q.ask("publish b/q" + n + "QM", "PUBLISHED");  // to p through MQTT
    q.ask("publish a/q" + n + "QN", "PUBLISHED");  // to p through NATS
    // Each has its own messages and the other's, once.
    const std::string all = std::to_string(4 * count);
    EXPECT_EQ(p.ask("wait " + all + " 20000", "RECEIVED"), "RECEIVED " + all);
    EXPECT_EQ(q.ask("wait " + all + " 20000", "RECEIVED"), "RECEIVED " + all);
    std::this_thread::sleep_for(2s);
    const std::size_t pSettled = p.count();
    const std::size_t qSettled = q.count();
    std::this_thread::sleep_for(2s);
    const std::size_t pLater = p.count();
    const std::size_t qLater = q.count();
    EXPECT_EQ(pSettled, 4u * count);
    EXPECT_EQ(qSettled, 4u * count);
    EXPECT_EQ(pLater, pSettled) << "still coming round after quiet";
    EXPECT_EQ(qLater, qSettled) << "still coming round after quiet";
    for (Host* host : {&p, &q}) {
        const std::vector<std::string> messages = host->received();
        const std::set<std::string> distinct(messages.begin(), messages.end());
        EXPECT_EQ(distinct.size(), messages.size()) << "a message delivered twice";
    }
    std::printf("ring of two processes: p %zu then %zu, q %zu then %zu deliveries of %d published in all\n", pSettled,
                pLater, qSettled, qLater, 4 * count);
    p.ask("stop", "STOPPED");
    q.ask("stop", "STOPPED");
}
#endif
