// The other host program (see sensor.c): its bridge brings the sensor's
// readings in from "plant/readings" and carries its commands out to
// "plant/commands". After ten readings it tells the sensor to stop.
//
//   bridge_display mqtt://127.0.0.1:1883
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "TarnwellMessageBroker.hpp"
#include "TarnwellMqttBridge.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " mqtt://host:port\n";
        return 2;
    }
    tarnwell::Session session;
    std::mutex mutex;
    std::condition_variable changed;
    int readings = 0;
    tarnwell::Subscriber display([&](std::string_view topic, std::string_view unit, std::string_view value) {
        std::cout << "display: " << topic << " = " << value << ' ' << unit << std::endl;
        const std::lock_guard lock(mutex);
        ++readings;
        changed.notify_all();
    });
    display.subscribe("readings");

    tarnwell::MqttBridge::Config config;
    config.url = argv[1];
    config.topicNamespace = "plant";
    config.exportPrefixes = {"commands"};
    config.importPrefixes = {"readings"};
    config.qos = 1;
    config.onStatus = [](vrel_MqttBridge_Event, std::string_view text) {
        std::cout << "display: bridge: " << text << std::endl;
    };
    tarnwell::MqttBridge bridge(config);

    std::unique_lock lock(mutex);
    const bool enough = changed.wait_for(lock, std::chrono::seconds(20), [&] { return readings >= 10; });
    lock.unlock();
    tarnwell::publish("commands", "stop", "");
    const auto last = bridge.stop(std::chrono::seconds(2));
    std::cout << "display: " << readings << " readings, " << last.exported << " command(s) sent" << std::endl;
    return enough && last.exported == 1 ? 0 : 1;
}
