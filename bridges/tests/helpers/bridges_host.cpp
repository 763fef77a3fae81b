// A host process with an MQTT bridge and a NATS bridge over one local
// broker, for the tests of the two together: driven line by line on
// standard input, answering on standard output.
//
//   bridges_host --mqtt-url U --nats-url V [--mqtt-export E]... [--mqtt-import I]...
//                [--nats-export E]... [--nats-import I]...
//
// It records every local message under "a" and "b". Commands: those of
// every host (helpers/HostLoop.h: publish, wait, dump); "count"; "connected
// MS" waits until both bridges are connected; "stop" stops both and ends.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "TarnwellMessageBroker.hpp"
#include "TarnwellMqttBridge.hpp"
#include "TarnwellNatsBridge.hpp"
#include "helpers/HostLoop.h"

using bridgetest::say;

int main(int argc, char** argv) {
    tarnwell::MqttBridge::Config mqttConfig;
    mqttConfig.topicNamespace = "M";
    mqttConfig.qos = 1;
    mqttConfig.reconnectMin = std::chrono::milliseconds(50);
    tarnwell::NatsBridgeConfig natsConfig;
    natsConfig.subjectNamespace = "N";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--mqtt-url") mqttConfig.url = value;
        if (flag == "--nats-url") natsConfig.urls.push_back(value);
        if (flag == "--mqtt-export") mqttConfig.exportPrefixes.push_back(value);
        if (flag == "--mqtt-import") mqttConfig.importPrefixes.push_back(value);
        if (flag == "--nats-export") natsConfig.exportPrefixes.push_back(value);
        if (flag == "--nats-import") natsConfig.importPrefixes.push_back(value);
    }

    bridgetest::HostLoop loop("MSG");
    loop.record("a");
    loop.record("b");
    tarnwell::MqttBridge mqtt(mqttConfig);
    tarnwell::NatsBridge nats(natsConfig);
    say("STARTED");

    loop.on("count", [&](std::istringstream&) {
        say("RECEIVED " + std::to_string(loop.received()));
        return true;
    });
    loop.on("connected", [&](std::istringstream& command) {
        int ms = 0;
        command >> ms;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        const auto up = [&] { return mqtt.counters().connected == 1 && nats.counters().connected == 1; };
        while (!up() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        say(up() ? "CONNECTED" : "NOT CONNECTED");
        return true;
    });
    loop.on("stop", [&](std::istringstream&) {
        mqtt.stop(std::chrono::milliseconds(1000));
        nats.stop(1000);
        say("STOPPED");
        return false;
    });
    loop.run();
    return 0;
}
