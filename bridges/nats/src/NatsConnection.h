// One connection to a NATS cluster through libnats, for one bridge: the
// list of all node URLs (the first preferred), no_echo, short client pings
// so that a dead node or a cut is noticed in seconds, endless reconnects
// with a bounded reconnect buffer, bounded pending limits per subscription
// with the drops counted, and SendAsap (publishes written by the caller,
// not by a flusher thread later).
//
// Threads: libnats calls the message handler on each subscription's own
// delivery thread, and the connection events on one library-wide thread
// that every connection of the process shares. The listener is called
// there: it must not block and must not close this connection. The
// connection keeps its own closing flag, since libnats reports a
// disconnection on a normal close too.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Tallies.h"

namespace vrel::NatsBridge {

// `url` without its credentials ("user:password@" or "token@" before the
// host): what any text the bridge gives out shows of a url.
std::string withoutCredentials(std::string_view url);

struct ConnectionSettings {
    std::vector<std::string> urls;  // every node, the preferred one first
    std::string name;               // shown by the server's monitoring
    std::chrono::milliseconds pingInterval{1000};
    int maxPingsOut = 2;  // a silent node is given up after about pingInterval x (maxPingsOut + 1)
    std::chrono::milliseconds reconnectWait{100};
    std::chrono::milliseconds connectTimeout{1000};
    int reconnectBufferBytes = 8 << 20;  // publishes kept while reconnecting; beyond: refused
    int pendingMessages = 65536;         // per subscription, in the client; beyond: dropped and counted
    int pendingBytes = 64 << 20;
    bool sendAsap = true;
    bool noEcho = true;
};

// What the connection reports, in the order libnats reports it.
enum class ConnectionEvent {
    connected,     // the first connection, also when made late (the cluster was down at start)
    disconnected,  // lost; libnats is reconnecting
    reconnected,   // to the node in `detail`
    closed,        // for good without close() being called: a protocol error, say; `detail` says why
};

// A received message; valid during the call only.
struct ReceivedMessage {
    std::string_view subject;
    std::string_view payload;
    std::string_view origin;  // from the reply mark or the origin header, empty when absent

    // The subject, payload and origin of a libnats message, valid while it
    // lives.
    static ReceivedMessage of(natsMsg* message) noexcept;
};

class ConnectionListener {
public:
    // On a subscription's delivery thread; two subscriptions may deliver at once.
    virtual void onMessage(const ReceivedMessage& message) noexcept = 0;
    // On libnats's connection-event thread.
    virtual void onEvent(ConnectionEvent event, std::string_view detail) noexcept = 0;

protected:
    ~ConnectionListener() = default;
};

enum class PublishResult {
    sent,        // handed to libnats: written, or buffered while reconnecting
    tooLarge,    // over the server's max_payload (headers count towards it)
    bufferFull,  // reconnecting and the reconnect buffer is full
    failed,      // closed, or another error
};

// The connection's own tallies (Tallies.h), X(name) each: publishes by
// their result, messages received, connections lost and made again.
#define TMB_NATS_CONNECTION_COUNTERS(X) \
    X(published) X(tooLarge) X(bufferFull) X(failed) X(received) X(disconnects) X(reconnects)

struct ConnectionCounters {
    TMB_NATS_CONNECTION_COUNTERS(TMB_TALLY_FIELD)
    std::uint64_t slowConsumerDrops = 0;  // dropped by libnats at a subscription's pending limit
};

class NatsConnection {
public:
    // Where a message carries its origin. A core publish names it in the
    // reply subject, "<originReplyPrefix><origin>", which libnats sends in
    // the protocol line: no header to build, no message object to make.
    // Nobody subscribes there; a client that answers such a message sends
    // into nothing. JetStream keeps no reply subject with a stored message,
    // so what goes into a stream carries the origin header instead. A
    // received message's origin is taken from either.
    static constexpr const char* originHeader = "Tarnwell-Origin";
    static constexpr std::string_view originReplyPrefix = "_TARNWELL.ORIGIN.";

    // Throws std::invalid_argument for settings libnats refuses (a malformed
    // URL, say).
    NatsConnection(const ConnectionSettings& settings, ConnectionListener& listener);
    // close() if not called.
    ~NatsConnection();
    NatsConnection(const NatsConnection&) = delete;
    NatsConnection& operator=(const NatsConnection&) = delete;

    // Connects. When no node answers, returns at once and libnats keeps
    // trying in the background (reported as `connected` later). Throws
    // std::runtime_error when libnats fails otherwise. Once only.
    void open();

    // Subscribes to each subject (valid, made by SubjectMapping), with the
    // pending limits. Allowed before the first connection is made. Throws
    // std::runtime_error when libnats refuses one (then none is kept).
    void subscribe(const std::vector<std::string>& subjects);

    // Publishes; `origin` (not empty, a subject token) travels in the
    // reply subject. Never waits for the network beyond writing to the
    // socket (SendAsap). Thread-safe.
    PublishResult publish(const char* subject, std::string_view payload, std::string_view origin = {});
    PublishResult publish(const std::string& subject, std::string_view payload, std::string_view origin = {}) {
        return publish(subject.c_str(), payload, origin);
    }

    // Unsubscribes (waiting until no message handler runs), closes, and
    // waits for libnats's closed event. Not on a libnats thread. Idempotent.
    void close() noexcept;

    bool connected() const;
    std::string connectedUrl() const;  // empty while not connected
    // The server's max_payload, 0 while never connected.
    std::int64_t maxPayload() const;
    ConnectionCounters counters() const;

    // A received message's origin, from its reply subject or its origin
    // header; empty when it has none. Valid while the message is.
    static std::string_view originOf(natsMsg* message) noexcept;

    // libnats's connection, for the JetStream context (JetStreamLink.h);
    // null before open() and after close().
    natsConnection* handle() const noexcept { return connection; }

private:
    // What the callbacks reach: outlives the connection object in libnats
    // for as long as libnats may still call.
    struct Callbacks;

    static void onMessage(natsConnection* connection, natsSubscription* subscription, natsMsg* message, void* closure);
    static void onConnected(natsConnection* connection, void* closure);
    static void onDisconnected(natsConnection* connection, void* closure);
    static void onReconnected(natsConnection* connection, void* closure);
    static void onClosed(natsConnection* connection, void* closure);
    static void onError(natsConnection* connection, natsSubscription* subscription, natsStatus status, void* closure);
    static void onSubscriptionComplete(void* closure);

    std::uint64_t droppedSoFar() const;

    std::unique_ptr<Callbacks> callbacks;
    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;            // set by open(), cleared by close(); owner's thread
    std::vector<natsSubscription*> subscriptions;    // owner's thread
    std::size_t expectedCompletions = 0;             // owner's thread: subscriptions that will say they completed
    std::uint64_t droppedByClosedSubscriptions = 0;  // owner's thread
    int pendingMessages = 0;
    int pendingBytes = 0;
    bool closed = false;
};

}  // namespace vrel::NatsBridge
