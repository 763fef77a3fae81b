#include "MqttConnection.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "SharedParts.h"
#include "TarnwellMessageBroker.h"
#include "TlsFiles.h"

namespace vrel::MqttBridge {
namespace {

using std::chrono::milliseconds;

// Published but not finished, at most: a few hundred QoS 0 packets waiting
// for the socket, or QoS 1 messages waiting for their PUBACK (the MQTT
// broker may allow fewer; the client library then holds the rest, within
// this bound too).
constexpr std::size_t qos0Window = 256;
constexpr std::size_t qos1Window = 100;
constexpr std::size_t takeAtOnce = 64;
constexpr milliseconds longestPoll{1000};

// The passphrase of the key of the connection whose thread this is (set
// when its thread starts), for OpenSSL's passphrase callback.
thread_local const std::optional<std::string>* threadsKeyPassword = nullptr;

// The largest packet the bridge accepts: what maxIncomingBytes lets in
// (topic and payload) with room for the packet's header and properties. A
// message a little over the bound still arrives and is counted.
std::uint32_t maximumPacketSize(std::uint32_t maxIncomingBytes) {
    constexpr std::uint32_t headerRoom = 4096;
    constexpr std::uint32_t mqttLimit = 268435455;  // the largest MQTT packet
    return maxIncomingBytes >= mqttLimit - headerRoom ? mqttLimit : maxIncomingBytes + headerRoom;
}

// Reasons come in two kinds: the client library's own error codes (small
// numbers) and MQTT reason codes sent by the broker (from 0x80 up).
std::string reasonText(int reason) {
    if (reason == 0) return "closed";
    if (reason >= 0x80) return mosquitto_reason_string(reason);
    return mosquitto_strerror(reason);
}

// The client library's MOSQ_ERR_INVAL is a setting it refuses.
void check(int rc, const char* what) {
    if (rc == MOSQ_ERR_SUCCESS) return;
    if (rc == MOSQ_ERR_INVAL) throw Refusal(what);
    throw std::runtime_error(std::string(what) + ": " + mosquitto_strerror(rc));
}

// The MQTT 5 user property that names the process a bridge's publish came
// from (ImportRegistry.h).
constexpr const char* originProperty = "tarnwell-origin";

// Whether `properties` carry this process's origin id.
bool fromThisProcess(const mosquitto_property* properties) {
    for (const mosquitto_property* p = properties; p != nullptr; p = mosquitto_property_next(p)) {
        if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) continue;
        char* name = nullptr;
        char* value = nullptr;
        if (mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value, false) == nullptr) continue;
        const bool ours = std::strcmp(name, originProperty) == 0 && value == ImportRegistry::origin();
        std::free(name);
        std::free(value);
        if (ours) return true;
    }
    return false;
}

}  // namespace

MqttConnection::MqttConnection(const Settings& settings, ExportQueue& queue, Counters& counters, WakePipe& wake,
                               Importer& importer, const std::string& clientId)
    : settings(settings),
      queue(queue),
      counters(counters),
      wake(wake),
      importer(importer),
      status(settings.statusCallback, settings.statusUserData),
      backoff(milliseconds(settings.reconnectMinMs), milliseconds(settings.reconnectMaxMs), std::random_device{}()) {
    const Settings& s = settings;
    counters.brokerCount.store(static_cast<std::uint32_t>(s.brokers.size()), std::memory_order_relaxed);
    // Never a clean start: a random id has no session to resume at its first
    // connect, and after that (or with a fixed id) the session the broker
    // kept is what carries QoS 1 messages across a lost connection.
    client = mosquitto_new(clientId.c_str(), false, this);
    if (client == nullptr)
        throw std::runtime_error("cannot create the MQTT client: " + std::generic_category().message(errno));
    try {
        check(mosquitto_property_add_string_pair(&publishProperties, MQTT_PROP_USER_PROPERTY, originProperty,
                                                 ImportRegistry::origin().c_str()),
              "cannot make the origin property");
        check(mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5), "MQTT 5 is not available");
        // Sent with every CONNECT: how long the broker keeps the session,
        // and the largest packet the bridge takes, so that the broker drops
        // larger ones itself instead of sending what the client library
        // would read whole into memory.
        if (s.sessionExpirySeconds > 0) {
            check(mosquitto_property_add_int32(&connectProperties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                               s.sessionExpirySeconds),
                  "cannot make the session expiry property");
        }
        check(mosquitto_property_add_int32(&connectProperties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                           maximumPacketSize(s.maxIncomingBytes)),
              "cannot make the maximum packet size property");
        check(mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1), "cannot set TCP_NODELAY");
        check(mosquitto_int_option(client, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(qos1Window)),
              "cannot set the send maximum");
        if (s.username) {
            check(mosquitto_username_pw_set(client, s.username->c_str(), s.password ? s.password->c_str() : nullptr),
                  "the username or password is refused by the client library");
        }
        if (s.tls) {
            // Absolute paths settled now; every reconnect loads the same
            // files, and never asks on a terminal for a key's passphrase.
            const TlsFiles files = resolveTlsFiles(s);
            if (files.certFile && !s.tlsCaFile) throw Refusal("a TLS client certificate needs tlsCaFile too");
            check(mosquitto_tls_set(client, files.caFile ? files.caFile->c_str() : nullptr,
                                    files.caFolder ? files.caFolder->c_str() : nullptr,
                                    files.certFile ? files.certFile->c_str() : nullptr,
                                    files.keyFile ? files.keyFile->c_str() : nullptr, &MqttConnection::keyPassword),
                  "the TLS CA file, client certificate or key is refused by the client library");
            if (s.tlsSkipVerification) {
                // Only on explicit request: no check of the broker's
                // certificate chain or host name.
                check(mosquitto_tls_opts_set(client, 0, nullptr, nullptr), "cannot turn TLS verification off");
                check(mosquitto_tls_insecure_set(client, true), "cannot turn TLS verification off");
            } else {
                check(mosquitto_tls_opts_set(client, 1, nullptr, nullptr), "cannot turn TLS verification on");
            }
        }
    } catch (...) {
        mosquitto_property_free_all(&connectProperties);
        mosquitto_property_free_all(&publishProperties);
        mosquitto_destroy(client);
        throw;
    }
    mosquitto_connect_v5_callback_set(client, &MqttConnection::onConnect);
    mosquitto_disconnect_v5_callback_set(client, &MqttConnection::onDisconnect);
    mosquitto_subscribe_v5_callback_set(client, &MqttConnection::onSubscribe);
    mosquitto_publish_v5_callback_set(client, &MqttConnection::onPublish);
    mosquitto_message_v5_callback_set(client, &MqttConnection::onMessage);
    mosquitto_log_callback_set(client, &MqttConnection::onLog);
    importFilters = importer.filters();
}

MqttConnection::~MqttConnection() {
    mosquitto_destroy(client);
    mosquitto_property_free_all(&publishProperties);
    mosquitto_property_free_all(&connectProperties);
}

void MqttConnection::requestStop(milliseconds drain) noexcept {
    drainFor.store(drain.count(), std::memory_order_relaxed);
    // seq_cst: the loop reads it after every wake-up; release for drainFor.
    stopRequested.store(true, std::memory_order_seq_cst);
    wake.signal();
}

std::size_t MqttConnection::window() const noexcept { return settings.qos == 0 ? qos0Window : qos1Window; }

bool MqttConnection::nothingLeftToSend() const { return pending.empty() && outstanding == 0 && queue.size() == 0; }

void MqttConnection::run() noexcept {
    pthread_setname_np(pthread_self(), "Tarnwell/Bridge");
    threadsKeyPassword = &settings.tlsKeyPassword;
    try {
        loop();
    } catch (const std::exception& error) {
        status.report(vrel_MqttBridge_Disconnected, std::string("the bridge's network thread failed: ") + error.what());
    } catch (...) {
        status.report(vrel_MqttBridge_Disconnected, "the bridge's network thread failed");
    }
    try {
        finish();
    } catch (...) {
        // Counting and disconnecting could not be finished; the thread ends.
    }
    status.summarise(counters, Clock::now(), true);
    status.report(vrel_MqttBridge_Stopped, "stopped");
}

void MqttConnection::loop() {
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (!draining && stopRequested.load(std::memory_order_seq_cst)) {
            draining = true;
            drainDeadline = now + milliseconds(drainFor.load(std::memory_order_relaxed));
        }
        if (draining && (nothingLeftToSend() || now >= drainDeadline)) return;
        if (!socketOpen && now >= nextAttempt) attemptConnection(now);
        if (ready) sendQueued();
        inFlight.store(pending.size() + outstanding, std::memory_order_relaxed);
        status.summarise(counters, now, false);
        pollOnce(now);
    }
}

void MqttConnection::attemptConnection(Clock::time_point now) {
    const Settings& s = settings;
    const Settings::Broker& broker = s.brokers[brokerIndex];
    // Connecting stores the host for every later reconnect: only the first
    // attempt and one at another broker connect anew.
    int rc = MOSQ_ERR_SUCCESS;
    if (newBroker) {
        // libmosquitto 2.0 has no asynchronous connect with properties, but
        // it keeps the properties of mosquitto_connect_bind_v5 for every
        // later CONNECT, and stores them before it checks the keep-alive:
        // an invalid keep-alive hands them over without connecting.
        // The session test (a receiver whose connection is cut loses
        // nothing) sees it work.
        rc = mosquitto_connect_bind_v5(client, broker.host.c_str(), broker.port, 1, nullptr, connectProperties);
        if (rc == MOSQ_ERR_INVAL) {
            rc = mosquitto_connect_bind_async(client, broker.host.c_str(), broker.port,
                                              static_cast<int>(s.keepAliveSeconds), nullptr);
        } else if (rc == MOSQ_ERR_SUCCESS) {
            rc = MOSQ_ERR_UNKNOWN;  // not the library this was written for: it connected blocking
        }
    } else {
        rc = mosquitto_reconnect_async(client);
    }
    if (rc == MOSQ_ERR_SUCCESS) {
        newBroker = false;
        socketOpen = true;
        refusedByBroker = false;
        connectTimedOut = false;
        attemptDeadline = now + connectTime();
        return;
    }
    Counters::add(counters.connectFailures);
    status.report(vrel_MqttBridge_ConnectFailed, connectFailure(rc, errno));
    lastLibraryError.clear();
    moveToNextBroker();
    nextAttempt = now + backoff.next();
}

bool MqttConnection::tlsBuffered() const noexcept {
    if (!settings.tls) return false;
    const auto* ssl = static_cast<const SSL*>(mosquitto_ssl_get(client));
    return ssl != nullptr && SSL_has_pending(ssl) == 1;
}

std::string MqttConnection::brokerInUse() const {
    const std::vector<Settings::Broker>& brokers = settings.brokers;
    std::string text = brokers[brokerIndex].hostAndPort();
    if (brokers.size() > 1) {
        text += " (broker " + std::to_string(brokerIndex + 1) + " of " + std::to_string(brokers.size()) + ")";
    }
    return text;
}

void MqttConnection::moveToNextBroker() noexcept {
    const std::size_t count = settings.brokers.size();
    if (count < 2) return;
    brokerIndex = (brokerIndex + 1) % count;
    newBroker = true;
    counters.brokerInUse.store(static_cast<std::uint32_t>(brokerIndex + 1), std::memory_order_relaxed);
}

std::string MqttConnection::connectFailure(int reason, int error) const {
    if (reason == MOSQ_ERR_KEEPALIVE || connectTimedOut) {
        // The bridge gave up on an attempt unanswered for its connect time
        // (or the client library did, after a keep-alive; its own text for
        // that is "Unknown error").
        return "cannot connect to " + brokerInUse() + ": no CONNACK within " + std::to_string(connectTime().count()) +
               " s: the server accepted the connection but did not answer as an MQTT broker";
    }
    std::string text = "cannot connect to " + brokerInUse() + ": " +
                       (reason == MOSQ_ERR_ERRNO ? std::generic_category().message(error) : reasonText(reason));
    if (!lastLibraryError.empty()) {
        text += " (" + lastLibraryError + ")";
    } else if (settings.tls && (reason == MOSQ_ERR_PROTOCOL || error == EPROTO)) {
        // TLS 1.3 learns that the broker refused its certificate only after
        // the handshake, as a bare protocol failure.
        text += " (over TLS: the broker may have refused the client certificate)";
    }
    return text;
}

void MqttConnection::sendQueued() {
    while (outstanding < window()) {
        if (pending.empty() && queue.take(pending, takeAtOnce) == 0) return;
        const ExportQueue::Item& item = pending.front();
        const std::string_view payload = item.payload();
        // Counted before the call: the library may write a QoS 0 packet,
        // and report it written, before the call returns.
        ++outstanding;
        const int rc = mosquitto_publish_v5(client, nullptr, item.topic(), static_cast<int>(payload.size()),
                                            payload.data(), settings.qos, false, publishProperties);
        // The library refuses some messages for good (the broker's packet
        // size limit, say), checking them before anything else.
        const bool refused = rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_NOT_SUPPORTED || rc == MOSQ_ERR_QOS_NOT_SUPPORTED ||
                             rc == MOSQ_ERR_MALFORMED_UTF8 || rc == MOSQ_ERR_PAYLOAD_SIZE ||
                             rc == MOSQ_ERR_OVERSIZE_PACKET;
        // A QoS 1 message is the library's once it gets past those checks
        // and its memory: a failure to send it now (the connection just
        // went) leaves it queued there, and it goes after the reconnect.
        const bool theLibrarysNow = rc == MOSQ_ERR_SUCCESS || (settings.qos > 0 && !refused && rc != MOSQ_ERR_NOMEM);
        if (theLibrarysNow) {
            pending.pop_front();
            if (rc != MOSQ_ERR_SUCCESS) return;  // no more into a connection that failed
            continue;
        }
        --outstanding;
        if (!refused) return;  // kept; sent once the connection is back
        Counters::add(counters.unmappableOut);
        pending.pop_front();
    }
}

std::chrono::seconds MqttConnection::connectTime() const noexcept {
    return std::chrono::seconds(std::min<std::uint32_t>(settings.keepAliveSeconds, 10));
}

void MqttConnection::pollOnce(Clock::time_point now) {
    // An attempt not answered within its time is given up (a broker that
    // accepts and never answers). Its socket stays with the client library,
    // which closes it at the next attempt; until then it is not polled.
    if (socketOpen && !sessionUp && now >= attemptDeadline) {
        connectTimedOut = true;
        disconnected(MOSQ_ERR_KEEPALIVE);
        return;
    }
    // An attempt whose socket the client library closed without a callback
    // (a TLS set-up that failed inside the connect call, say) is over.
    if (socketOpen && mosquitto_socket(client) < 0) {
        disconnected(MOSQ_ERR_CONN_LOST);
        return;
    }
    milliseconds timeout = longestPoll;
    if (!socketOpen) timeout = std::min(timeout, std::chrono::ceil<milliseconds>(nextAttempt - now));
    if (socketOpen && !sessionUp) timeout = std::min(timeout, std::chrono::ceil<milliseconds>(attemptDeadline - now));
    if (draining) timeout = std::min(timeout, std::chrono::ceil<milliseconds>(drainDeadline - now));
    // With room to send, new exports wake the thread; if some wait already,
    // it does not sleep at all.
    const bool canSend = ready && outstanding < window();
    if (canSend && (!pending.empty() || !queue.requestWakeUp())) timeout = milliseconds(0);
    // What OpenSSL has read from the socket already (a CONNACK that came
    // with the handshake's last records, say) leaves the socket quiet: read
    // it without waiting, as the client library's own loop does.
    const bool buffered = tlsBuffered();
    if (buffered) timeout = milliseconds(0);

    timeout = std::max(timeout, milliseconds(0));

    const int sock = socketOpen ? mosquitto_socket(client) : -1;
    pollfd fds[2] = {{wake.readEnd(), POLLIN, 0}, {sock, POLLIN, 0}};
    if (sock >= 0 && mosquitto_want_write(client)) fds[1].events |= POLLOUT;
    const int count = poll(fds, sock >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    if (canSend) queue.cancelWakeUp();
    if (count < 0) return;  // EINTR: go round again
    if (fds[0].revents != 0) wake.drain();
    if (sock < 0) return;
    // Reading also carries a TLS handshake forward, in either direction.
    // Errors close the socket and mostly arrive through onDisconnect; a
    // failed TLS handshake closes it without a word, so a socket that went
    // away is a disconnect here too.
    int rc = MOSQ_ERR_SUCCESS;
    if (fds[1].revents != 0 || buffered) rc = mosquitto_loop_read(client, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(client) >= 0 && mosquitto_want_write(client)) {
        rc = mosquitto_loop_write(client, 1);
    }
    if (mosquitto_socket(client) >= 0) mosquitto_loop_misc(client);
    if (socketOpen && mosquitto_socket(client) < 0) {
        disconnected(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc);
    } else if (socketOpen && !sessionUp && (fds[1].revents & POLLHUP) != 0) {
        // The peer is gone before the session began (a refused connect, a
        // broker restarting) and the client library, which had its chance
        // to read why, kept the socket: over TLS it would only try its
        // handshake again and again. The attempt ends here.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0) {
            errno = error;
            disconnected(MOSQ_ERR_ERRNO);
        } else {
            disconnected(MOSQ_ERR_CONN_LOST);
        }
    }
}

void MqttConnection::finish() {
    const std::size_t left = pending.size() + queue.discard() + outstanding;
    pending.clear();
    outstanding = 0;
    Counters::add(counters.droppedAtStop, left);
    if (socketOpen) {
        // A clean disconnect: the DISCONNECT packet is written, then the
        // library closes the socket.
        mosquitto_disconnect_v5(client, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        const Clock::time_point deadline = Clock::now() + milliseconds(1000);
        while (socketOpen && Clock::now() < deadline) {
            const int sock = mosquitto_socket(client);
            if (sock < 0) break;
            pollfd fd{sock, static_cast<short>(POLLIN | (mosquitto_want_write(client) ? POLLOUT : 0)), 0};
            poll(&fd, 1, 50);
            mosquitto_loop_read(client, 1);
            if (mosquitto_socket(client) >= 0 && mosquitto_want_write(client)) mosquitto_loop_write(client, 1);
        }
    }
    counters.connected.store(false, std::memory_order_relaxed);
}

// --- libmosquitto's callbacks ----------------------------------------------

void MqttConnection::onConnect(mosquitto*, void* self, int reason, int, const mosquitto_property*) {
    static_cast<MqttConnection*>(self)->connected(reason);
}
void MqttConnection::onDisconnect(mosquitto*, void* self, int reason, const mosquitto_property*) {
    static_cast<MqttConnection*>(self)->disconnected(reason);
}
void MqttConnection::onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted,
                                 const mosquitto_property*) {
    static_cast<MqttConnection*>(self)->subscribed(mid, count, granted);
}
void MqttConnection::onPublish(mosquitto*, void* self, int, int reason, const mosquitto_property*) {
    static_cast<MqttConnection*>(self)->published(reason);
}
void MqttConnection::onMessage(mosquitto*, void* self, const mosquitto_message* message,
                               const mosquitto_property* properties) {
    static_cast<MqttConnection*>(self)->import(*message, properties);
}
int MqttConnection::keyPassword(char* buffer, int size, int, void*) {
    // OpenSSL's passphrase callback. Its user data is the client library's
    // business, but it runs on the connection's own thread, which knows its
    // passphrase. None configured: none (0), and OpenSSL fails instead of
    // asking on a terminal.
    const std::optional<std::string>* password = threadsKeyPassword;
    if (password == nullptr || !*password || size <= 0 || (*password)->size() >= static_cast<std::size_t>(size)) {
        return 0;
    }
    const std::string& text = **password;
    return static_cast<int>(text.copy(buffer, text.size()));  // OpenSSL takes the length, no zero byte
}

void MqttConnection::onLog(mosquitto*, void* self, int level, const char* line) {
    // The library's own errors (OpenSSL's reasons, say) make failures
    // clearer; its other lines are not kept. They hold no credentials.
    if (level != MOSQ_LOG_ERR) return;
    try {
        static_cast<MqttConnection*>(self)->lastLibraryError = line;
    } catch (...) {
    }
}

void MqttConnection::connected(int reason) {
    const Settings& s = settings;
    if (reason != 0) {
        // The broker refused: the library closes the socket next.
        refusedByBroker = true;
        Counters::add(counters.connectFailures);
        status.report(vrel_MqttBridge_ConnectFailed,
                      "the MQTT broker at " + brokerInUse() + " refused the connection: " + reasonText(reason));
        return;
    }
    sessionUp = true;
    if (Counters::read(counters.connects) > 0) Counters::add(counters.reconnects);
    Counters::add(counters.connects);
    if (importFilters.empty()) {
        subscribed(-1, 0, nullptr);
        return;
    }
    std::vector<char*> filters;
    for (std::string& filter : importFilters) filters.push_back(filter.data());
    // No Local: the broker never sends back what this client published.
    // Retained messages are never sent: the bridge carries live traffic.
    const int rc = mosquitto_subscribe_multiple(client, &subscribeMid, static_cast<int>(filters.size()), filters.data(),
                                                s.qos, MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        status.report(vrel_MqttBridge_ConnectFailed, "cannot subscribe: " + reasonText(rc));
        mosquitto_disconnect_v5(client, MQTT_RC_UNSPECIFIED, nullptr);
    }
}

void MqttConnection::subscribed(int mid, int count, const int* granted) {
    if (mid != subscribeMid) return;
    for (int i = 0; i < count; ++i) {
        if (granted[i] >= 0x80) {
            status.report(vrel_MqttBridge_ConnectFailed, "the MQTT broker refused the subscription " +
                                                             importFilters[static_cast<std::size_t>(i)] + ": " +
                                                             reasonText(granted[i]));
        }
    }
    ready = true;
    backoff.reset();  // a working session
    // Reported before the counter says so: a host that sees `connected` has
    // had the status event that says which broker it is.
    try {
        status.report(vrel_MqttBridge_Connected, "connected to " + brokerInUse());
    } catch (...) {
        // No memory for the text: the event goes unreported, the counter not.
    }
    counters.connected.store(true, std::memory_order_relaxed);
}

void MqttConnection::disconnected(int reason) {
    const int error = errno;  // what MOSQ_ERR_ERRNO refers to
    const bool wasUp = sessionUp;
    socketOpen = false;
    sessionUp = false;
    ready = false;
    subscribeMid = -1;
    counters.connected.store(false, std::memory_order_relaxed);
    if (settings.qos == 0) {
        // Unwritten QoS 0 packets go with the connection.
        Counters::add(counters.droppedDisconnected, outstanding);
        outstanding = 0;
    }
    const Clock::time_point now = Clock::now();
    nextAttempt = now + backoff.next();
    if (draining && reason == 0) return;  // our own clean disconnect
    if (wasUp) {
        status.report(vrel_MqttBridge_Disconnected, "disconnected from " + brokerInUse() + ": " + reasonText(reason));
    } else if (!refusedByBroker) {
        // The attempt failed before the broker answered (a refusal by the
        // broker was counted when it came).
        Counters::add(counters.connectFailures);
        status.report(vrel_MqttBridge_ConnectFailed, connectFailure(reason, error));
    }
    lastLibraryError.clear();
    // A lost session tries the same broker first; a failed attempt the next.
    if (!wasUp) moveToNextBroker();
}

void MqttConnection::published(int reason) {
    if (outstanding > 0) --outstanding;
    Counters::add(reason < 0x80 ? counters.exported : counters.refusedByBroker);
}

void MqttConnection::import(const mosquitto_message& message, const mosquitto_property* properties) {
    if (draining || stopRequested.load(std::memory_order_relaxed)) {
        Counters::add(counters.droppedIncoming);
        return;
    }
    const auto payloadSize = static_cast<std::size_t>(std::max(message.payloadlen, 0));
    importer.import(message.topic, std::string_view(static_cast<const char*>(message.payload), payloadSize),
                    fromThisProcess(properties));
}

}  // namespace vrel::MqttBridge
