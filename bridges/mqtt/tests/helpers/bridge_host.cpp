// A host process for the bridge's end-to-end tests: its own local broker and
// bridge, driven line by line on standard input, answering on standard
// output.
//
//   bridge_host --url U --namespace P [--namespace Q]... [--export E]...
//               [--import I]... [--qos 0|1] [--record T] [--queue N]
//               [--reconnect-min MS]
//
// One bridge per namespace, all with the same prefixes; "counters" and
// "stop" print their sums, "connected" waits for all of them.
//
// Commands: those of every host (helpers/HostLoop.h: publish, wait, dump,
// for the messages under T); "counters" prints the bridge's counters;
// "connected MS" waits for a connected bridge; "stop" stops the bridge
// (draining for 2 s), prints the last counters and ends.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TarnwellMessageBroker.hpp"
#include "TarnwellMqttBridge.hpp"
#include "helpers/HostLoop.h"

namespace {

using bridgetest::say;

std::string countersLine(const vrel_MqttBridge_Counters& c) {
    std::ostringstream out;
    out << "COUNTERS connected=" << c.connected << " exported=" << c.exported << " imported=" << c.imported
        << " droppedQueueFull=" << c.droppedQueueFull << " droppedDisconnected=" << c.droppedDisconnected
        << " droppedAtStop=" << c.droppedAtStop << " droppedIncoming=" << c.droppedIncoming
        << " unmappableOut=" << c.unmappableOut << " unmappableIn=" << c.unmappableIn
        << " echoesSuppressed=" << c.echoesSuppressed << " connects=" << c.connects << " reconnects=" << c.reconnects
        << " connectFailures=" << c.connectFailures << " queued=" << c.queued
        << " ownTrafficIgnored=" << c.ownTrafficIgnored;
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    tarnwell::MqttBridge::Config config;
    std::vector<std::string> namespaces;
    std::string record;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--url") config.url = value;
        if (flag == "--namespace") namespaces.push_back(value);
        if (flag == "--export") config.exportPrefixes.push_back(value);
        if (flag == "--import") config.importPrefixes.push_back(value);
        if (flag == "--qos") config.qos = std::stoi(value);
        if (flag == "--record") record = value;
        if (flag == "--queue") config.queueMaxMessages = static_cast<std::uint32_t>(std::stoul(value));
        if (flag == "--reconnect-min") config.reconnectMin = std::chrono::milliseconds(std::stoi(value));
    }
    config.reconnectMax = std::max(config.reconnectMin, std::chrono::milliseconds(1000));

    bridgetest::HostLoop loop("MSG");
    loop.record(record);
    std::vector<std::unique_ptr<tarnwell::MqttBridge>> bridges;
    for (const std::string& name : namespaces) {
        config.topicNamespace = name;
        bridges.push_back(std::make_unique<tarnwell::MqttBridge>(config));
    }
    const auto sum = [&](std::vector<vrel_MqttBridge_Counters> all) {
        vrel_MqttBridge_Counters total = all.front();
        for (std::size_t i = 1; i < all.size(); ++i) {
            const vrel_MqttBridge_Counters& c = all[i];
            total.connected = std::min(total.connected, c.connected);
            total.exported += c.exported;
            total.imported += c.imported;
            total.droppedQueueFull += c.droppedQueueFull;
            total.droppedDisconnected += c.droppedDisconnected;
            total.droppedAtStop += c.droppedAtStop;
            total.droppedIncoming += c.droppedIncoming;
            total.unmappableOut += c.unmappableOut;
            total.unmappableIn += c.unmappableIn;
            total.echoesSuppressed += c.echoesSuppressed;
            total.connects += c.connects;
            total.reconnects += c.reconnects;
            total.connectFailures += c.connectFailures;
            total.queued += c.queued;
            total.ownTrafficIgnored += c.ownTrafficIgnored;
        }
        return total;
    };
    const auto counters = [&] {
        std::vector<vrel_MqttBridge_Counters> all;
        for (const auto& bridge : bridges) all.push_back(bridge->counters());
        return sum(all);
    };
    say("STARTED");

    loop.on("counters", [&](std::istringstream&) {
        say(countersLine(counters()));
        return true;
    });
    loop.on("connected", [&](std::istringstream& command) {
        int ms = 0;
        command >> ms;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (counters().connected == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        say("CONNECTED " + std::to_string(counters().connected));
        return true;
    });
    loop.on("stop", [&](std::istringstream&) {
        std::vector<vrel_MqttBridge_Counters> all;
        for (auto& bridge : bridges) all.push_back(bridge->stop(std::chrono::milliseconds(2000)));
        say(countersLine(sum(all)));
        bridges.clear();
        return false;
    });
    loop.run();
    return 0;
}
