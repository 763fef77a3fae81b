/*
 * Records what one MQTT subscription brings in, on libmosquitto's own network thread, and lets a
 * test wait for it. The constructor connects, starts that thread and blocks until the subscription
 * is acknowledged, so that a message published afterwards is not missed. The callbacks change the
 * shared list and flag under one mutex and wake the condition variable on which the constructor
 * and the timed wait sleep.
 */
#include "MqttObserver.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <stdexcept>

namespace bridgetest {

MqttObserver::MqttObserver(int port, const std::string& filter, int qos) {
    mosquitto_lib_init();
    // A null id needs the clean session asked for here; the library then makes up an id. `this`
    // comes back as `self` in both callbacks.
    client = mosquitto_new(nullptr, true, this);
    if (client == nullptr) throw std::runtime_error("mosquitto_new failed");
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_message_callback_set(client, &MqttObserver::onMessage);
    mosquitto_subscribe_callback_set(client, &MqttObserver::onSubscribe);
    if (mosquitto_connect(client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("the observer cannot connect");
    }
    if (mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) throw std::runtime_error("mosquitto_loop_start failed");
    if (mosquitto_subscribe(client, nullptr, filter.c_str(), qos) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("the observer cannot subscribe");
    }
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(20), [this] { return subscribed; })) {
        throw std::runtime_error("the observer's subscription was not acknowledged");
    }
}

MqttObserver::~MqttObserver() {
    mosquitto_disconnect(client);
    // Without force this waits for the network thread to end, which it does because the disconnect
    // came first. After it no callback can touch this object.
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
}

void MqttObserver::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* observer = static_cast<MqttObserver*>(self);
    const std::lock_guard lock(observer->mutex);
    observer->received.push_back(
        {message->topic,
         std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
         message->retain});
    observer->changed.notify_all();
}

void MqttObserver::onSubscribe(mosquitto*, void* self, int, int, const int*) {
    auto* observer = static_cast<MqttObserver*>(self);
    const std::lock_guard lock(observer->mutex);
    observer->subscribed = true;
    observer->changed.notify_all();
}

bool MqttObserver::waitFor(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    // Counts since construction, not since the last call: with two messages recorded, a wait for 2
    // returns at once.
    return changed.wait_for(lock, limit, [&] { return received.size() >= count; });
}

std::vector<MqttObserver::Message> MqttObserver::messages() {
    const std::lock_guard lock(mutex);
    return received;
}

std::size_t MqttObserver::size() {
    const std::lock_guard lock(mutex);
    return received.size();
}

}  // namespace bridgetest
