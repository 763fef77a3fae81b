// A host process with an MQTT bridge and a NATS bridge over one local
// broker, for the tests of the two together: driven line by line on
// standard input, answering on standard output.
//
//   bridges_host --mqtt-url U --nats-url V [--mqtt-export E]... [--mqtt-import I]...
//                [--nats-export E]... [--nats-import I]...
//
// It records every local message under "a" and "b". Commands: "publish
// TOPIC COUNT PREFIX" publishes COUNT messages whose data1 is PREFIX
// followed by 0, 1, ...; "wait COUNT MS" waits until COUNT were recorded;
// "count"; "dump" lists them; "connected MS" waits until both bridges are
// connected; "stop" stops both and ends.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TarnwellMessageBroker.hpp"
#include "TarnwellMqttBridge.hpp"
#include "TarnwellNatsBridge.hpp"

namespace {

struct Received {
    std::mutex mutex;  // guards `messages`, written on the delivery thread
    std::condition_variable changed;
    std::vector<std::string> messages;  // "topic|data1|data2"
};

void say(const std::string& line) {
    std::cout << line << std::endl;  // flushed: the test reads it as it comes
}

}  // namespace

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

    tarnwell::Session session;
    Received received;
    tarnwell::Subscriber recorder([&](std::string_view topic, std::string_view data1, std::string_view data2) {
        const std::lock_guard lock(received.mutex);
        received.messages.push_back(std::string(topic) + "|" + std::string(data1) + "|" + std::string(data2));
        received.changed.notify_all();
    });
    recorder.subscribe("a");
    recorder.subscribe("b");
    tarnwell::MqttBridge mqtt(mqttConfig);
    tarnwell::NatsBridge nats(natsConfig);
    say("STARTED");

    const auto count = [&] {
        const std::lock_guard lock(received.mutex);
        return received.messages.size();
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream command(line);
        std::string verb;
        command >> verb;
        if (verb == "publish") {
            std::string topic;
            std::string prefix;
            int n = 0;
            command >> topic >> n >> prefix;
            for (int i = 0; i < n; ++i) tarnwell::publish(topic, prefix + std::to_string(i), "x");
            say("PUBLISHED " + std::to_string(n));
        } else if (verb == "wait") {
            std::size_t n = 0;
            int ms = 0;
            command >> n >> ms;
            std::unique_lock lock(received.mutex);
            received.changed.wait_for(lock, std::chrono::milliseconds(ms),
                                      [&] { return received.messages.size() >= n; });
            const std::size_t got = received.messages.size();
            lock.unlock();
            say("RECEIVED " + std::to_string(got));
        } else if (verb == "count") {
            say("RECEIVED " + std::to_string(count()));
        } else if (verb == "dump") {
            std::vector<std::string> all;
            {
                const std::lock_guard lock(received.mutex);
                all = received.messages;
            }
            for (const std::string& m : all) say("MSG " + m);
            say("END");
        } else if (verb == "connected") {
            int ms = 0;
            command >> ms;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            const auto up = [&] { return mqtt.counters().connected == 1 && nats.counters().connected == 1; };
            while (!up() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            say(up() ? "CONNECTED" : "NOT CONNECTED");
        } else if (verb == "stop") {
            mqtt.stop(std::chrono::milliseconds(1000));
            nats.stop(1000);
            say("STOPPED");
            return 0;
        }
    }
    return 0;
}
