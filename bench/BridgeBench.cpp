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

#include "Harness.h"
#include "TarnwellMessageBroker.hpp"
#include "TarnwellMqttBridge.hpp"
#include "helpers/MosquittoBroker.h"
#include "helpers/Process.h"

namespace {

using namespace std::chrono_literals;
using tmbbench::nowNanoseconds;

const std::string data2Text = "21.5-celsius-abc";

struct Options {
    std::string role;
    std::string url;
    int port = 0;
    int qos = 0;
    long count = 0;
    double rate = 0;  // messages per second; 0: as fast as possible
};

void say(const std::string& line) { std::cout << line << std::endl; }

std::string waitForCommand() {
    std::string line;
    std::getline(std::cin, line);
    return line;
}

// What a receiving process reports: the last arrival and the latencies.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    long count = 0;
    std::int64_t last = 0;
    std::vector<double> latencies;
    void arrive(std::string_view stamp) {
        const std::int64_t now = nowNanoseconds();
        const std::lock_guard lock(mutex);
        ++count;
        last = now;
        latencies.push_back(static_cast<double>(now - std::stoll(std::string(stamp))));
        changed.notify_all();
    }
    void report(long expected) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 120s, [&] { return count >= expected; });
        std::sort(latencies.begin(), latencies.end());
        const auto at = [&](double p) {
            return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))];
        };
        say("DONE count=" + std::to_string(count) + " last=" + std::to_string(last) +
            " p50=" + std::to_string(at(0.5)) + " p99=" + std::to_string(at(0.99)));
    }
};

void paced(long count, double rate, const std::function<void(long)>& send) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (rate > 0) {
            std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<long>(i * 1e9 / rate)));
        }
        send(i);
    }
}

tarnwell::MqttBridge::Config bridgeConfig(const Options& o) {
    tarnwell::MqttBridge::Config config;
    config.url = o.url;
    config.topicNamespace = "tmbbench";
    config.qos = o.qos;
    config.queueMaxMessages = static_cast<std::uint32_t>(o.count + 1000);  // nothing dropped
    config.queueMaxBytes = 1u << 30;
    config.importMaxPending = static_cast<std::uint32_t>(o.count + 1000);
    config.reconnectMin = 20ms;
    return config;
}

int bridgeReceiver(const Options& o) {
    tarnwell::Session session;
    Arrivals arrivals;
    tarnwell::Subscriber counter(
        [&](std::string_view, std::string_view stamp, std::string_view) { arrivals.arrive(stamp); });
    counter.subscribe("bench");
    tarnwell::MqttBridge::Config config = bridgeConfig(o);
    config.importPrefixes = {"bench"};
    tarnwell::MqttBridge bridge(config);
    while (bridge.counters().connected == 0) std::this_thread::sleep_for(1ms);
    say("READY");
    arrivals.report(o.count);
    waitForCommand();
    return 0;
}

int bridgeSender(const Options& o) {
    tarnwell::Session session;
    tarnwell::MqttBridge::Config config = bridgeConfig(o);
    config.exportPrefixes = {"bench"};
    tarnwell::MqttBridge bridge(config);
    while (bridge.counters().connected == 0) std::this_thread::sleep_for(1ms);
    say("READY");
    waitForCommand();
    const std::int64_t first = nowNanoseconds();
    paced(o.count, o.rate,
          [](long) { tarnwell::publish("bench/x", std::to_string(nowNanoseconds()).c_str(), data2Text.c_str()); });
    say("SENT first=" + std::to_string(first));
    waitForCommand();
    return 0;
}

int plainReceiver(const Options& o) {
    mosquitto_lib_init();
    Arrivals arrivals;
    std::atomic<bool> subscribed{false};
    mosquitto* client = mosquitto_new(nullptr, true, &arrivals);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_callback_set(client, [](mosquitto*, void* self, const mosquitto_message* m) {
        // The same work as the bridge's receiving side: split data1 from data2.
        const std::string_view payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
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
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    return 0;
}

int plainSender(const Options& o) {
    mosquitto_lib_init();
    mosquitto* client = mosquitto_new(nullptr, true, nullptr);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect(client, "127.0.0.1", o.port, 30);
    mosquitto_loop_start(client);
    std::this_thread::sleep_for(200ms);
    say("READY");
    waitForCommand();
    const std::int64_t first = nowNanoseconds();
    std::string payload;
    paced(o.count, o.rate, [&](long) {
        payload = std::to_string(nowNanoseconds());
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

std::map<std::string, double> fields(const std::string& line) {
    std::istringstream in(line);
    std::map<std::string, double> out;
    for (std::string word; in >> word;) {
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos) out[word.substr(0, equals)] = std::stod(word.substr(equals + 1));
    }
    return out;
}

std::string self;  // this program's path

struct Pair {
    double throughput;  // messages per second, first send to last arrival
    double p50;         // ns
};

// One sender and one receiver process of the given kind ("bridge" or "plain").
Pair runPair(const bridgetest::MosquittoBroker& broker, const std::string& kind, int qos, long count, double rate) {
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
    bridgetest::Process receiver(args("receiver"));
    if (!receiver.waitForLine("READY", 30s)) tmbbench::fail(kind + " receiver not ready");
    bridgetest::Process sender(args("sender"));
    if (!sender.waitForLine("READY", 30s)) tmbbench::fail(kind + " sender not ready");
    sender.writeLine("go");
    const auto sent = sender.waitForLine("SENT", 120s);
    const auto done = receiver.waitForLine("DONE", 150s);
    if (!sent || !done) tmbbench::fail(kind + ": no answer");
    const auto s = fields(*sent);
    const auto d = fields(*done);
    if (d.at("count") != static_cast<double>(count)) {
        tmbbench::fail(kind + " qos " + std::to_string(qos) + ": " + std::to_string(d.at("count")) + " of " +
                       std::to_string(count) + " arrived");
    }
    sender.writeLine("stop");
    receiver.writeLine("stop");
    return {count / ((d.at("last") - s.at("first")) / 1e9), d.at("p50")};
}

// Processor time of the delivery thread per message, with the bridge's
// subscriber on the topic and without.
double exportCostNanoseconds(const bridgetest::MosquittoBroker& broker, long messages) {
    struct Probe {
        clockid_t clock{};
        std::atomic<long> count{0};
        std::atomic<bool> haveClock{false};
    };
    const auto deliveryCpu = [](Probe& probe) {
        timespec t{};
        clock_gettime(probe.clock, &t);
        return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
    };
    const auto measure = [&](bool withBridge) {
        tarnwell::Session session;
        Probe probe;
        tarnwell::Subscriber counter([&](std::string_view, std::string_view, std::string_view) {
            if (!probe.haveClock) {
                pthread_getcpuclockid(pthread_self(), &probe.clock);
                probe.haveClock = true;
            }
            ++probe.count;
        });
        counter.subscribe("bench");
        std::optional<tarnwell::MqttBridge> bridge;
        if (withBridge) {
            Options o;
            o.url = broker.url();
            o.count = messages;
            tarnwell::MqttBridge::Config config = bridgeConfig(o);
            config.exportPrefixes = {"bench"};
            bridge.emplace(config);
            while (bridge->counters().connected == 0) std::this_thread::sleep_for(1ms);
        }
        tarnwell::publish("bench/x", "warm", "");
        while (!probe.haveClock) std::this_thread::sleep_for(1ms);
        while (probe.count < 1) std::this_thread::sleep_for(1ms);
        const double before = deliveryCpu(probe);
        for (long i = 0; i < messages; ++i) tarnwell::publish("bench/x", tmbbench::data1, tmbbench::data2);
        while (probe.count < messages + 1) std::this_thread::sleep_for(1ms);
        const double after = deliveryCpu(probe);
        if (bridge) bridge->stop(5s);
        return (after - before) / static_cast<double>(messages);
    };
    const double without = measure(false);
    const double with = measure(true);
    return with - without;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool quick = false;
    std::string json = "bench-bridge-results.json";
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (flag == "--role")
            o.role = value();
        else if (flag == "--url")
            o.url = value();
        else if (flag == "--port")
            o.port = std::stoi(value());
        else if (flag == "--qos")
            o.qos = std::stoi(value());
        else if (flag == "--count")
            o.count = std::stol(value());
        else if (flag == "--rate")
            o.rate = std::stod(value());
        else if (flag == "--quick")
            quick = true;
        else if (flag == "--json")
            json = value();
    }
    if (o.role == "bridge-receiver") return bridgeReceiver(o);
    if (o.role == "bridge-sender") return bridgeSender(o);
    if (o.role == "plain-receiver") return plainReceiver(o);
    if (o.role == "plain-sender") return plainSender(o);

    self = argv[0];
    const long throughputMessages = quick ? 20'000 : 200'000;
    const long latencyMessages = quick ? 500 : 3000;
    const double latencyRate = 2000;
    const int repetitions = quick ? 1 : 5;
    bridgetest::MosquittoBroker broker;
    std::fprintf(stderr,
                 "MQTT bridge vs a plain libmosquitto pair through mosquitto on 127.0.0.1: %ld messages, %d "
                 "repetition(s)%s\n",
                 throughputMessages, repetitions, quick ? " (quick)" : "");
    std::vector<tmbbench::Workload> workloads;
    for (const int qos : {0, 1}) {
        const std::string q = "_qos" + std::to_string(qos);
        workloads.push_back(
            {"throughput" + q,
             "msg/s",
             true,
             {{"bridge", [&, qos] { return runPair(broker, "bridge", qos, throughputMessages, 0).throughput; }},
              {"plain", [&, qos] { return runPair(broker, "plain", qos, throughputMessages, 0).throughput; }}}});
        workloads.push_back(
            {"latency_p50" + q,
             "ns",
             false,
             {{"bridge", [&, qos] { return runPair(broker, "bridge", qos, latencyMessages, latencyRate).p50; }},
              {"plain", [&, qos] { return runPair(broker, "plain", qos, latencyMessages, latencyRate).p50; }}}});
    }
    workloads.push_back({"export_cost_on_delivery_thread", "ns/message", false, {{"bridge", [&] {
                                                                                      return exportCostNanoseconds(
                                                                                          broker, throughputMessages);
                                                                                  }}}});
    const auto results = tmbbench::runAll(workloads, repetitions);
    tmbbench::printTable(results);
    std::printf(
        "\nlatency at %.0f msg/s, send to arrival in the far process; export cost: the local delivery "
        "thread's processor time per message with the bridge subscribed, minus without.\n",
        latencyRate);
    tmbbench::Settings settings;
    settings.messages = throughputMessages;
    settings.repetitions = repetitions;
    tmbbench::writeJson(results, {}, json, settings);
    return 0;
}
