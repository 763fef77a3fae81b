/*
 * Wraps one libnats connection behind a listener: it sets the options, connects, subscribes,
 * publishes, and passes incoming messages and connection events on. The order is construct,
 * open(), subscribe() and publish(), then close(), which the destructor also calls. The functions
 * libnats calls get a heap-held Callbacks object as their closure, and through it they reach the
 * listener, the tallies and the state close() waits on. An origin mark travels in the reply
 * subject on the way out and is read from there, or from a header, on the way in.
 */
#include "NatsConnection.h"

#include <stdexcept>

namespace vrel::NatsBridge {
namespace {

using namespace std::chrono_literals;

// How long close() waits for libnats to confirm that a subscription's
// handler has returned and that the connection is closed.
constexpr auto confirmationLimit = 10s;

// Used for the option calls of the constructor, so a value libnats rejects surfaces as
// invalid_argument, while open() and subscribe() throw runtime_error for failures of the
// connection itself.
void check(natsStatus status, const char* what) {
    if (status != NATS_OK) {
        throw std::invalid_argument(std::string(what) + ": " + natsStatus_GetText(status));
    }
}

using Bridges::add;

}  // namespace

// The search for '@' ends at the first slash after the scheme, so one in the path is left alone,
// and takes the last one there, so a password may contain '@'. For "u:p@h:4222/a@b" host is 0, the
// slash is at 10 and at is 3, which leaves "h:4222/a@b". With a scheme in front, that part is kept
// as well.
std::string withoutCredentials(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t at = url.substr(0, url.find('/', host)).rfind('@');
    if (at == std::string_view::npos || at < host) return std::string(url);
    return std::string(url.substr(0, host)).append(url.substr(at + 1));
}

// Its address is given to libnats as a raw pointer, so it lives apart from NatsConnection and must
// outlast the last callback. That is also why close() can leave it behind on its own.
struct NatsConnection::Callbacks {
    explicit Callbacks(ConnectionListener& listener) : listener(listener) {}

    ConnectionListener& listener;
    // Set by close() before it unsubscribes and closes; read by the event
    // callbacks, which then report nothing (libnats reports a disconnection
    // on a normal close too). Release/acquire: what close() did before is
    // seen by a callback that sees the flag.
    std::atomic<bool> closing{false};

    // Tallies (Tallies.h): relaxed, read as a snapshot with no partner.
    TMB_NATS_CONNECTION_COUNTERS(TMB_TALLY_ATOMIC)

    std::mutex mutex;
    std::condition_variable changed;  // with `mutex`: closedSeen or completed moved
    bool closedSeen = false;          // guarded by mutex: libnats's closed callback has run
    std::size_t completed = 0;        // guarded by mutex: subscriptions whose handler can no longer run
};

// Builds views into the libnats message without copying the bytes, so they hold only until
// natsMsg_Destroy. A message without data gets an empty payload with a non-null pointer.
ReceivedMessage ReceivedMessage::of(natsMsg* message) noexcept {
    ReceivedMessage received;
    received.subject = natsMsg_GetSubject(message);
    const char* data = natsMsg_GetData(message);
    received.payload =
        std::string_view(data != nullptr ? data : "", static_cast<std::size_t>(natsMsg_GetDataLength(message)));
    received.origin = NatsConnection::originOf(message);
    return received;
}

NatsConnection::NatsConnection(const ConnectionSettings& settings, ConnectionListener& listener)
    : callbacks(std::make_unique<Callbacks>(listener)) {
    if (settings.urls.empty()) throw std::invalid_argument("no NATS server URL");
    check(natsOptions_Create(&options), "natsOptions_Create");
    try {
        std::vector<const char*> urls;
        for (const std::string& url : settings.urls) urls.push_back(url.c_str());
        check(natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size())), "server URLs");
        // Servers are tried in the order of the settings, so the first URL is the preferred one.
        check(natsOptions_SetNoRandomize(options, true), "no randomize");
        if (!settings.name.empty()) check(natsOptions_SetName(options, settings.name.c_str()), "name");
        check(natsOptions_SetNoEcho(options, settings.noEcho), "no echo");
        check(natsOptions_SetSendAsap(options, settings.sendAsap), "send asap");
        check(natsOptions_SetAllowReconnect(options, true), "reconnect");
        check(natsOptions_SetMaxReconnect(options, -1), "reconnect for ever");
        check(natsOptions_SetReconnectWait(options, settings.reconnectWait.count()), "reconnect wait");
        // Adds a random delay of up to 10 ms to each reconnect wait, without and with TLS alike: a
        // wait of 2000 ms becomes 2000 to 2010.
        check(natsOptions_SetReconnectJitter(options, 10, 10), "reconnect jitter");
        // Publishes made during a reconnect collect in this buffer; once it is full, publish()
        // returns bufferFull.
        check(natsOptions_SetReconnectBufSize(options, settings.reconnectBufferBytes), "reconnect buffer");
        check(natsOptions_SetTimeout(options, settings.connectTimeout.count()), "connect timeout");
        check(natsOptions_SetPingInterval(options, settings.pingInterval.count()), "ping interval");
        check(natsOptions_SetMaxPingsOut(options, settings.maxPingsOut), "pings out");
        check(natsOptions_SetMaxPendingMsgs(options, settings.pendingMessages), "pending limit");
        check(natsOptions_SetRetryOnFailedConnect(options, true, &NatsConnection::onConnected, callbacks.get()),
              "retry on failed connect");
        check(natsOptions_SetDisconnectedCB(options, &NatsConnection::onDisconnected, callbacks.get()),
              "disconnected callback");
        check(natsOptions_SetReconnectedCB(options, &NatsConnection::onReconnected, callbacks.get()),
              "reconnected callback");
        check(natsOptions_SetClosedCB(options, &NatsConnection::onClosed, callbacks.get()), "closed callback");
        check(natsOptions_SetErrorHandler(options, &NatsConnection::onError, callbacks.get()), "error handler");
    } catch (...) {
        // A constructor that throws gets no destructor call, so close() would not free the options
        // here.
        natsOptions_Destroy(options);
        throw;
    }
    // Kept for subscribe(), which sets both limits on each subscription it makes.
    pendingMessages = settings.pendingMessages;
    pendingBytes = settings.pendingBytes;
}

NatsConnection::~NatsConnection() { close(); }

// Works once: a second call, or one after close(), throws logic_error. When the connection is made
// at once, the connected event reaches the listener on the calling thread, before open() returns.
// A call that returns normally may therefore still have no link to a server.
void NatsConnection::open() {
    if (connection != nullptr || closed) throw std::logic_error("the NATS connection was opened already");
    const natsStatus status = natsConnection_Connect(&connection, options);
    if (status == NATS_OK) {
        callbacks->listener.onEvent(ConnectionEvent::connected, connectedUrl());
        return;
    }
    if (status == NATS_NOT_YET_CONNECTED) return;  // libnats goes on trying; onConnected reports it
    // Null again means not open: close() then skips the connection part, and a later open() passes
    // the check above.
    connection = nullptr;
    throw std::runtime_error(std::string("cannot connect to NATS: ") + natsStatus_GetText(status));
}

// All or nothing for one call: the first subject that fails ends the loop, and those already made
// in this call are unsubscribed before the throw. Subscriptions from earlier calls stay active.
void NatsConnection::subscribe(const std::vector<std::string>& subjects) {
    if (connection == nullptr) throw std::logic_error("subscribe before open");
    std::vector<natsSubscription*> made;
    natsStatus status = NATS_OK;
    std::string refused;
    for (const std::string& subject : subjects) {
        natsSubscription* subscription = nullptr;
        status = natsConnection_Subscribe(&subscription, connection, subject.c_str(), &NatsConnection::onMessage,
                                          callbacks.get());
        if (subscription != nullptr) made.push_back(subscription);
        if (status == NATS_OK) {
            status = natsSubscription_SetOnCompleteCB(subscription, &NatsConnection::onSubscriptionComplete,
                                                      callbacks.get());
            // Counted only once the completion callback is in place, since close() waits for this
            // many completions. Counting a subscription without one would make that wait run its
            // full 10 s.
            if (status == NATS_OK) ++expectedCompletions;
        }
        if (status == NATS_OK) status = natsSubscription_SetPendingLimits(subscription, pendingMessages, pendingBytes);
        if (status != NATS_OK) {
            refused = subject;
            break;
        }
    }
    // Kept either way: close() destroys them once their handlers are done.
    subscriptions.insert(subscriptions.end(), made.begin(), made.end());
    if (status != NATS_OK) {
        // Unsubscribed but not destroyed, as a handler may still be running. If the second of
        // three subjects fails at its pending limits, two are unsubscribed here and both
        // completions still count towards the wait in close().
        for (natsSubscription* s : made) natsSubscription_Unsubscribe(s);
        throw std::runtime_error("cannot subscribe to " + refused + ": " + natsStatus_GetText(status));
    }
}

// Needs a successful open() and no close() yet, as the connection is not checked. The result sent
// means that libnats accepted the message, not that a server has it. Each call adds to exactly one
// of four tallies.
PublishResult NatsConnection::publish(const char* subject, std::string_view payload, std::string_view origin) {
    Callbacks& c = *callbacks;
    natsStatus status = NATS_OK;
    if (origin.empty()) {
        status = natsConnection_Publish(connection, subject, payload.data(), static_cast<int>(payload.size()));
    } else {
        // The calling thread's own buffer: no allocation once it has grown.
        thread_local std::string reply;
        // The reply subject serves as a carrier for the mark and no answer is expected on it.
        // originOf() takes off the same prefix on receipt, so both must agree on it.
        reply.assign(originReplyPrefix).append(origin);
        status = natsConnection_PublishRequest(connection, subject, reply.c_str(), payload.data(),
                                               static_cast<int>(payload.size()));
    }
    switch (status) {
        case NATS_OK:
            add(c.published);
            return PublishResult::sent;
        case NATS_MAX_PAYLOAD:
            add(c.tooLarge);
            return PublishResult::tooLarge;
        case NATS_INSUFFICIENT_BUFFER:
            add(c.bufferFull);
            return PublishResult::bufferFull;
        default:
            add(c.failed);
            return PublishResult::failed;
    }
}

// Does its work once; later calls return at once. It may block for up to 20 s, two waits of 10 s.
// It must not run inside a message handler: that subscription could not complete before the
// handler returns, so the first wait would run out.
void NatsConnection::close() noexcept {
    if (closed) return;
    closed = true;
    if (connection != nullptr) {
        Callbacks& c = *callbacks;
        c.closing.store(true, std::memory_order_release);
        // Read while the subscriptions still exist, because their drop counts go with them. Once
        // the list is cleared, droppedSoFar() returns this sum alone.
        droppedByClosedSubscriptions = droppedSoFar();
        for (natsSubscription* subscription : subscriptions) natsSubscription_Unsubscribe(subscription);
        std::unique_lock lock(c.mutex);
        c.changed.wait_for(lock, confirmationLimit, [&] { return c.completed >= expectedCompletions; });
        lock.unlock();
        for (natsSubscription* subscription : subscriptions) natsSubscription_Destroy(subscription);
        subscriptions.clear();
        natsConnection_Close(connection);
        lock.lock();
        // Returns at once if libnats had already closed the connection by itself, since onClosed
        // sets closedSeen in that case too.
        const bool confirmed = c.changed.wait_for(lock, confirmationLimit, [&] { return c.closedSeen; });
        lock.unlock();
        natsConnection_Destroy(connection);
        connection = nullptr;
        // libnats never confirmed: it may still call with this closure, so
        // it stays (a deliberate leak of one small object).
        if (!confirmed) static_cast<void>(callbacks.release());
    }
    // Reached without a connection as well, so an object that was never opened frees its options
    // here.
    natsOptions_Destroy(options);
    options = nullptr;
}

// False while libnats is reconnecting or still making its first attempt, although the connection
// object exists.
bool NatsConnection::connected() const {
    return connection != nullptr && natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED;
}

std::string NatsConnection::connectedUrl() const {
    char url[512] = "";
    if (connection == nullptr || natsConnection_GetConnectedUrl(connection, url, sizeof url) != NATS_OK) return {};
    return withoutCredentials(url);
}

// The result 0 stands for no connection, not for a limit of zero bytes.
std::int64_t NatsConnection::maxPayload() const {
    return connection == nullptr ? 0 : natsConnection_GetMaxPayload(connection);
}

// Adds the live subscriptions to the sum saved at close: with nothing saved and counts of 3, 0 and
// 5 it returns 8. A subscription whose count cannot be read adds nothing.
std::uint64_t NatsConnection::droppedSoFar() const {
    std::uint64_t dropped = droppedByClosedSubscriptions;
    for (natsSubscription* subscription : subscriptions) {
        int64_t count = 0;
        if (natsSubscription_GetDropped(subscription, &count) == NATS_OK && count > 0) {
            dropped += static_cast<std::uint64_t>(count);
        }
    }
    return dropped;
}

ConnectionCounters NatsConnection::counters() const {
    const Callbacks& from = *callbacks;
    ConnectionCounters to;
    // Copies the tallies the callbacks and publish() keep; the slow-consumer drops come from the
    // subscriptions instead.
    TMB_NATS_CONNECTION_COUNTERS(TMB_TALLY_COPY)
    to.slowConsumerDrops = droppedSoFar();
    return to;
}

// The message is destroyed as soon as the listener returns, so a listener that needs the subject,
// payload or origin later must copy it. Unlike the event callbacks it does not look at closing:
// messages are still handed over while close() waits for the handlers.
void NatsConnection::onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    auto& c = *static_cast<Callbacks*>(closure);
    add(c.received);
    c.listener.onMessage(ReceivedMessage::of(message));
    natsMsg_Destroy(message);
}

// An empty result means no mark. The reply must be longer than the prefix, so the bare prefix does
// not count, and any other reply, such as a requester's inbox, leads on to the header. The view
// points into the message.
std::string_view NatsConnection::originOf(natsMsg* message) noexcept {
    const char* reply = natsMsg_GetReply(message);
    if (reply != nullptr) {
        const std::string_view mark(reply);
        if (mark.size() > originReplyPrefix.size() && mark.substr(0, originReplyPrefix.size()) == originReplyPrefix) {
            return mark.substr(originReplyPrefix.size());
        }
    }
    const char* origin = nullptr;
    if (natsMsgHeader_Get(message, originHeader, &origin) == NATS_OK && origin != nullptr) return origin;
    return {};
}

void NatsConnection::onConnected(natsConnection* connection, void* closure) {
    auto& c = *static_cast<Callbacks*>(closure);
    if (c.closing.load(std::memory_order_acquire)) return;
    // Starts empty because the status of the next call is ignored: if the URL cannot be read, the
    // event goes out with an empty detail.
    char url[512] = "";
    natsConnection_GetConnectedUrl(connection, url, sizeof url);
    c.listener.onEvent(ConnectionEvent::connected, withoutCredentials(url));
}

void NatsConnection::onDisconnected(natsConnection*, void* closure) {
    auto& c = *static_cast<Callbacks*>(closure);
    if (c.closing.load(std::memory_order_acquire)) return;
    add(c.disconnects);
    c.listener.onEvent(ConnectionEvent::disconnected, {});
}

void NatsConnection::onReconnected(natsConnection* connection, void* closure) {
    auto& c = *static_cast<Callbacks*>(closure);
    if (c.closing.load(std::memory_order_acquire)) return;
    add(c.reconnects);
    char url[512] = "";
    natsConnection_GetConnectedUrl(connection, url, sizeof url);
    c.listener.onEvent(ConnectionEvent::reconnected, withoutCredentials(url));
}

void NatsConnection::onClosed(natsConnection* connection, void* closure) {
    auto& c = *static_cast<Callbacks*>(closure);
    // Without closing set, libnats ended the connection itself, and the listener learns why: the
    // connection's last error text if there is one, otherwise the text of its status. The listener
    // is called before the mutex is taken, so it never runs under that lock.
    if (!c.closing.load(std::memory_order_acquire)) {
        const char* text = nullptr;
        const natsStatus status = natsConnection_GetLastError(connection, &text);
        std::string why = natsStatus_GetText(status);
        if (text != nullptr && *text != '\0') why = text;
        c.listener.onEvent(ConnectionEvent::closed, why);
    }
    const std::lock_guard lock(c.mutex);
    c.closedSeen = true;
    c.changed.notify_all();  // under the lock: close() frees `c` only after taking it
}

void NatsConnection::onError(natsConnection*, natsSubscription*, natsStatus, void*) {
    // Slow-consumer drops are read from the subscriptions themselves; a
    // fatal error closes the connection and is reported by onClosed.
}

void NatsConnection::onSubscriptionComplete(void* closure) {
    auto& c = *static_cast<Callbacks*>(closure);
    const std::lock_guard lock(c.mutex);
    ++c.completed;
    c.changed.notify_all();
}

}  // namespace vrel::NatsBridge
