// A plain MQTT client for the tests: subscribed to one filter, it records
// what the MQTT broker carries, as a foreign process would see it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace bridgetest {

class MqttObserver {
public:
    struct Message {
        std::string topic;
        std::string payload;
        bool retained;
    };

    // Connects to 127.0.0.1:`port` (MQTT 5) and subscribes to `filter`;
    // returns once the subscription is acknowledged.
    MqttObserver(int port, const std::string& filter, int qos = 1);
    ~MqttObserver();
    MqttObserver(const MqttObserver&) = delete;
    MqttObserver& operator=(const MqttObserver&) = delete;

    bool waitFor(std::size_t count, std::chrono::milliseconds limit);
    std::vector<Message> messages();
    std::size_t size();

private:
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onSubscribe(mosquitto*, void* self, int, int, const int*);

    mosquitto* client = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Message> received;
    bool subscribed = false;
};

}  // namespace bridgetest
