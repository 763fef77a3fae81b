// tmb_bridge_bench: the MQTT bridge against a plain libmosquitto publisher
// and subscriber doing the same work through the same mosquitto, in one run.
//
//   local -> bridge -> mosquitto -> bridge -> local, across two processes
//   publisher -> mosquitto -> subscriber (plain libmosquitto), across two processes
//
// Both sides send the same topic ("tmbbench/bench/x") and payload bytes, at QoS 0
// and QoS 1; every message is counted at the far end. The delivery thread's
// cost per exported message is measured apart, in this process, as its
// processor time with the bridge's subscriber minus without.
//
//   tmb_bridge_bench [--quick] [--json FILE]
//   tmb_bridge_bench --role ROLE ...     (a process of the run itself)
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BridgeRun.h"
#include "Harness.h"
#include "TarnwellMessageBroker.hpp"
#include "TarnwellMqttBridge.hpp"
#include "helpers/MosquittoBroker.h"
#include "helpers/Process.h"

namespace {

using namespace std::chrono_literals;
using tmbbench::Arrivals;
using tmbbench::nowNanoseconds;
using tmbbench::paced;
using tmbbench::Pair;
using tmbbench::say;
using tmbbench::waitForCommand;

// Passed as a C string by bridgeSender and appended as bytes by plainSender; the two payloads
// agree as long as it holds no NUL. It is 16 characters long.
const std::string data2Text = "21.5-celsius-abc";

// runPair writes these on a child's command line and main reads them back there. The bridge roles
// use `url`, the plain roles `port`; the run itself takes both from its broker object.
struct Options : tmbbench::RunFlags {
    std::string url;
    int port = 0;
    int qos = 0;
};

// `o.count` must be set before this is called, because both queue limits come from it: 200,000
// messages give room for 201,000. A dropped message would make the whole run fail, as the receiver
// must count them all.
tarnwell::MqttBridge::Config bridgeConfig(const Options& o) {
    tarnwell::MqttBridge::Config config;
    config.url = o.url;
    // Put before the local topic, so "bench/x" travels as "tmbbench/bench/x", the topic the plain
    // pair spells out itself.
    config.topicNamespace = "tmbbench";
    config.qos = o.qos;
    config.queueMaxMessages = static_cast<std::uint32_t>(o.count + 1000);  // nothing dropped
    // 1 GiB leaves over 5,000 bytes for each of 201,000 messages, so these short ones meet the
    // message limit first.
    config.queueMaxBytes = 1u << 30;
    config.importMaxPending = static_cast<std::uint32_t>(o.count + 1000);
    config.reconnectMin = 20ms;
    return config;
}

// The far end of the bridge pair. The order of the locals matters: the subscriber's callback
// refers to `arrivals`, so `arrivals` is declared before it and destroyed after it. The local
// subscription stands before the bridge exists, so no imported message can come too early to be
// counted.
int bridgeReceiver(const Options& o) {
    tarnwell::Session session;
    Arrivals arrivals;
    tarnwell::Subscriber counter(
        [&](std::string_view, std::string_view stamp, std::string_view) { arrivals.arrive(stamp); });
    counter.subscribe("bench");
    tarnwell::MqttBridge::Config config = bridgeConfig(o);
    // This side only imports and the sender only exports, so a message crosses mosquitto once and
    // does not go round.
    config.importPrefixes = {"bench"};
    tarnwell::MqttBridge bridge(config);
    while (bridge.counters().connected == 0) std::this_thread::sleep_for(1ms);
    say("READY");
    arrivals.report(o.count);
    // Stays until the run writes "stop"; the text of the line is not looked at.
    waitForCommand();
    return 0;
}

// The near end of the bridge pair. It waits for two commands: the first releases the sending, the
// second lets the process end.
int bridgeSender(const Options& o) {
    tarnwell::Session session;
    tarnwell::MqttBridge::Config config = bridgeConfig(o);
    config.exportPrefixes = {"bench"};
    tarnwell::MqttBridge bridge(config);
    while (bridge.counters().connected == 0) std::this_thread::sleep_for(1ms);
    say("READY");
    waitForCommand();
    // Read before the first send, so the throughput includes the cost of that send.
    const std::int64_t first = nowNanoseconds();
    // The stamp is made inside the callback, after the pacing sleep, so the sleep does not count
    // as latency.
    paced(o.count, o.rate,
          [](long) { tarnwell::publish("bench/x", std::to_string(nowNanoseconds()).c_str(), data2Text.c_str()); });
    say("SENT first=" + std::to_string(first));
    // Messages may still be queued in the bridge when the loop ends. Returning here would destroy
    // it under them; the run writes "stop" only after the receiver has reported.
    waitForCommand();
    return 0;
}

// The far end of the plain pair. Messages arrive on libmosquitto's loop thread while this one
// waits in report(), so the two meet only through the mutex in `arrivals`.
int plainReceiver(const Options& o) {
    mosquitto_lib_init();
    Arrivals arrivals;
    std::atomic<bool> subscribed{false};
    // No client id is given, so libmosquitto makes one up, which requires the clean session asked
    // for here. The last argument comes back to the callbacks as `self`.
    mosquitto* client = mosquitto_new(nullptr, true, &arrivals);
    // The protocol version has to be chosen before the connection is made.
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // The library takes a plain function pointer, so the lambda can capture nothing and reaches
    // `arrivals` through `self`.
    mosquitto_message_callback_set(client, [](mosquitto*, void* self, const mosquitto_message* m) {
        // The same work as the bridge's receiving side: split data1 from data2.
        const std::string_view payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
        // The stamp is what stands before the first NUL. Without a NUL, find gives npos and the
        // whole payload is taken as the stamp.
        static_cast<Arrivals*>(self)->arrive(payload.substr(0, payload.find('\0')));
    });
    mosquitto_subscribe_callback_set(client, [](mosquitto*, void*, int, int, const int*) {});
    mosquitto_connect(client, "127.0.0.1", o.port, 30);
    mosquitto_loop_start(client);
    mosquitto_subscribe(client, nullptr, "tmbbench/bench/#", o.qos);
    std::this_thread::sleep_for(200ms);  // the SUBACK is long back by then on loopback
    static_cast<void>(subscribed);
    say("READY");
    arrivals.report(o.count);
    waitForCommand();
    // The order matters: loop_stop without force waits for the loop thread to end, and that thread
    // ends because of the disconnect. The client may be destroyed only once the thread is gone.
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    return 0;
}

// The near end of the plain pair, with the same two commands as bridgeSender: "go" before the
// sending, "stop" before the disconnect, so the loop thread can still write out what is queued.
int plainSender(const Options& o) {
    mosquitto_lib_init();
    mosquitto* client = mosquitto_new(nullptr, true, nullptr);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // Turns off Nagle's algorithm, which could hold back a small message until earlier data is
    // acknowledged and so distort the latency.
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect(client, "127.0.0.1", o.port, 30);
    mosquitto_loop_start(client);
    std::this_thread::sleep_for(200ms);
    say("READY");
    waitForCommand();
    const std::int64_t first = nowNanoseconds();
    std::string payload;
    // One string serves all messages and keeps its capacity, so the loop seldom allocates for the
    // payload.
    paced(o.count, o.rate, [&](long) {
        payload = std::to_string(nowNanoseconds());
        // The separator the receiver splits at. A stamp of 15 digits gives 15 + 1 + 16 = 32 bytes;
        // the length is passed explicitly, so the NUL does not cut the payload short.
        payload += '\0';
        payload += data2Text;
        mosquitto_publish_v5(client, nullptr, "tmbbench/bench/x", static_cast<int>(payload.size()), payload.data(),
                             o.qos, false, nullptr);
    });
    say("SENT first=" + std::to_string(first));
    waitForCommand();
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    return 0;
}

// --- the run ------------------------------------------------------------------

std::string self;  // this program's path

// One sender and one receiver process of the given kind ("bridge" or "plain").
Pair runPair(const bridgetest::MosquittoBroker& broker, const std::string& kind, int qos, long count, double rate) {
    // Kind and role join to the names playRole knows, such as "bridge-receiver". A rate of 0
    // becomes "0.000000", which reads back as 0 and still means unpaced.
    const auto args = [&](const std::string& role) {
        return std::vector<std::string>{self,
                                        "--role",
                                        kind + "-" + role,
                                        "--url",
                                        broker.url(),
                                        "--port",
                                        std::to_string(broker.port()),
                                        "--qos",
                                        std::to_string(qos),
                                        "--count",
                                        std::to_string(count),
                                        "--rate",
                                        std::to_string(rate)};
    };
    // The second argument names the pair in failure messages, for example "bridge qos 1".
    return tmbbench::runPair(args, kind + " qos " + std::to_string(qos), count);
}

// Processor time of the delivery thread per message, with the bridge's
// subscriber on the topic and without.
double exportCostNanoseconds(const bridgetest::MosquittoBroker& broker, long messages) {
    // Called once per measurement, for the pass with the bridge. QoS stays at its default of 0.
    // Returned as shared_ptr<void>, the bridge is still destroyed as its own type, because the
    // pointer keeps the deleter it was made with.
    return tmbbench::exportCostNanoseconds(messages, [&]() -> std::shared_ptr<void> {
        Options o;
        o.url = broker.url();
        // Sizes the export queue for all messages, as they are published faster than mosquitto may
        // take them; the 1000 spare places also cover the warm-up message.
        o.count = messages;
        tarnwell::MqttBridge::Config config = bridgeConfig(o);
        config.exportPrefixes = {"bench"};
        auto bridge = std::make_shared<tarnwell::MqttBridge>(config);
        while (bridge->counters().connected == 0) std::this_thread::sleep_for(1ms);
        return bridge;
    });
}

}  // namespace

// Plays one of two parts: with --role it is a child that sends or receives, without it is the run
// that starts those children, two for each measured pair.
int main(int argc, char** argv) {
    Options o;
    o.json = "bench-bridge-results.json";
    tmbbench::readFlags(argc, argv, o, [&](const std::string& flag, const std::function<std::string()>& value) {
        if (flag == "--url")
            o.url = value();
        else if (flag == "--port")
            o.port = std::stoi(value());
        else if (flag == "--qos")
            o.qos = std::stoi(value());
    });
    const bool quick = o.quick;
    // Must come before the broker is made: a child that went on from here would start a broker and
    // a whole run of its own.
    if (const auto played = tmbbench::playRole(o, bridgeReceiver, bridgeSender, plainReceiver, plainSender)) {
        return *played;
    }

    self = argv[0];
    const long throughputMessages = quick ? 20'000 : 200'000;
    // At 2000 messages a second, 3000 take 1.5 s and the quick 500 take 0.25 s.
    const long latencyMessages = quick ? 500 : 3000;
    const double latencyRate = 2000;
    const int repetitions = quick ? 1 : 5;
    // The workloads below hold this by reference, so it has to live until runAll has returned.
    bridgetest::MosquittoBroker broker;
    std::fprintf(stderr,
                 "MQTT bridge vs a plain libmosquitto pair through mosquitto on 127.0.0.1: %ld messages, %d "
                 "repetition(s)%s\n",
                 throughputMessages, repetitions, quick ? " (quick)" : "");
    std::vector<tmbbench::Workload> workloads;
    for (const int qos : {0, 1}) {
        const std::string q = "_qos" + std::to_string(qos);
        // Names the workloads "throughput_qos0", "latency_p50_qos0" and so on. `qos` is captured
        // by copy because the lambda runs after this loop has ended.
        tmbbench::addPairWorkloads(workloads, q, throughputMessages, latencyMessages, latencyRate,
                                   [&, qos](const std::string& kind, long count, double rate) {
                                       return runPair(broker, kind, qos, count, rate);
                                   });
    }
    // With a single contender there is no advantage to work out, and the table shows a dash in the
    // plain column.
    workloads.push_back({"export_cost_on_delivery_thread", "ns/message", false, {{"bridge", [&] {
                                                                                      return exportCostNanoseconds(
                                                                                          broker, throughputMessages);
                                                                                  }}}});
    // Until here the workloads were only collected; runAll does the measuring.
    tmbbench::finish(tmbbench::runAll(workloads, repetitions), latencyRate, throughputMessages, repetitions, o.json);
    return 0;
}
