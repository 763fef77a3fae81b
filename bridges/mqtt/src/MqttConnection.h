// The bridge's network side, on its own thread ("Tarnwell/Bridge"): one
// libmosquitto client, driven by this loop rather than by the library's own
// (which gives up reconnecting when the broker is down at start or after a
// broker-sent disconnect). It connects and reconnects with backoff,
// subscribes to the import filters, sends the export queue once the
// subscriptions are acknowledged, and publishes what comes in into the
// local broker.
//
// Everything that touches the client happens on this thread; other threads
// only set the stop request and signal the wake pipe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <mosquitto.h>

#include "Counters.h"
#include "Importer.h"
#include "Settings.h"
#include "SharedParts.h"
#include "StatusReporter.h"

namespace vrel::MqttBridge {

class MqttConnection {
public:
    // Creates and configures the client. Throws Refusal for settings the
    // client library refuses (an unreadable CA file, say) and
    // std::runtime_error when it cannot be made. It sends what `queue`
    // holds (woken through `wake`), hands what comes in to `importer`, and
    // counts in `counters`; all outlive it.
    MqttConnection(const Settings& settings, ExportQueue& queue, Counters& counters, WakePipe& wake, Importer& importer,
                   const std::string& clientId);
    ~MqttConnection();
    MqttConnection(const MqttConnection&) = delete;
    MqttConnection& operator=(const MqttConnection&) = delete;

    // The thread's body; returns once stopped.
    void run() noexcept;

    // Any thread: stop after sending what is queued, for at most `drain`.
    void requestStop(std::chrono::milliseconds drain) noexcept;

    // Any thread: messages taken from the queue and not yet finished (a
    // reading for stop).
    std::size_t unfinished() const noexcept { return inFlight.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;

    void loop();
    void attemptConnection(Clock::time_point now);
    void sendQueued();
    void pollOnce(Clock::time_point now);
    void finish();
    std::string connectFailure(int reason, int error) const;
    std::string brokerInUse() const;
    bool tlsBuffered() const noexcept;
    std::chrono::seconds connectTime() const noexcept;
    void moveToNextBroker() noexcept;
    std::size_t window() const noexcept;
    bool nothingLeftToSend() const;

    // libmosquitto's callbacks, on this thread, inside its loop calls.
    static void onConnect(mosquitto* client, void* self, int reason, int flags, const mosquitto_property* properties);
    static void onDisconnect(mosquitto* client, void* self, int reason, const mosquitto_property* properties);
    static void onSubscribe(mosquitto* client, void* self, int mid, int count, const int* granted,
                            const mosquitto_property* properties);
    static void onPublish(mosquitto* client, void* self, int mid, int reason, const mosquitto_property* properties);
    static void onMessage(mosquitto* client, void* self, const mosquitto_message* message,
                          const mosquitto_property* properties);
    static void onLog(mosquitto* client, void* self, int level, const char* line);
    static int keyPassword(char* buffer, int size, int writing, void* self);

    void connected(int reason);
    void disconnected(int reason);
    void subscribed(int mid, int count, const int* granted);
    void published(int reason);
    void import(const mosquitto_message& message, const mosquitto_property* properties);

    const Settings& settings;
    ExportQueue& queue;
    Counters& counters;
    WakePipe& wake;
    Importer& importer;
    StatusReporter status;
    Backoff backoff;
    // Taken but not finished (relaxed: a reading for stop, updated once per
    // pass of the loop).
    std::atomic<std::size_t> inFlight{0};
    mosquitto* client = nullptr;
    mosquitto_property* publishProperties = nullptr;  // the origin id, sent with every publish
    mosquitto_property* connectProperties = nullptr;  // session expiry and maximum packet size
    std::vector<std::string> importFilters;

    // The stop request, from any thread. `stopRequested` is seq_cst so that
    // with the wake pipe's signal it cannot be missed; `drainFor` is read
    // after it (release/acquire through stopRequested).
    std::atomic<bool> stopRequested{false};
    std::atomic<std::int64_t> drainFor{0};

    // This thread's own state.
    std::size_t brokerIndex = 0;   // into settings.brokers
    bool newBroker = true;         // the next attempt connects to another host (or the first time)
    bool socketOpen = false;       // an attempt or a session is under way
    bool sessionUp = false;        // CONNACK accepted
    bool refusedByBroker = false;  // this attempt's CONNACK refused it
    bool ready = false;            // subscriptions acknowledged: exports flow
    int subscribeMid = -1;
    std::size_t outstanding = 0;            // published, not yet written (QoS 0) or acknowledged (QoS 1)
    std::deque<ExportQueue::Item> pending;  // taken from the queue, not yet published
    Clock::time_point nextAttempt{};
    Clock::time_point attemptDeadline{};  // the attempt under way is given up then
    bool connectTimedOut = false;         // ... and was

    bool draining = false;
    Clock::time_point drainDeadline{};
    std::string lastLibraryError;  // the client library's last error line
};

}  // namespace vrel::MqttBridge
