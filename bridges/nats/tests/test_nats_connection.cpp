// The libnats transport against a real 3-node cluster: traffic between
// nodes with no echo, a node killed under a receiver, what a foreign or
// careless sender can do (over-long subjects, payloads over max_payload,
// zero bytes), a slow receiver at its pending limit, a cluster that is down
// at start, and misuse of open/close.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "NatsConnection.h"
#include "helpers/NatsCluster.h"

using namespace std::chrono_literals;
using natstest::NatsCluster;
using vrel::NatsBridge::ConnectionEvent;
using vrel::NatsBridge::ConnectionListener;
using vrel::NatsBridge::ConnectionSettings;
using vrel::NatsBridge::NatsConnection;
using vrel::NatsBridge::PublishResult;
using vrel::NatsBridge::ReceivedMessage;
using Clock = std::chrono::steady_clock;

namespace {

// Records what arrives; can be made slow to play a slow local subscriber.
class Recorder : public ConnectionListener {
public:
    // The delay comes before the lock, so a slow recorder holds up only the delivering thread and
    // not a test that is polling. The fields are copied into strings, so the record does not
    // depend on how long the message lives.
    void onMessage(const ReceivedMessage& message) noexcept override {
        if (slowFor.count() > 0) std::this_thread::sleep_for(slowFor);
        const std::lock_guard lock(mutex);
        messages.push_back({std::string(message.subject), std::string(message.payload), std::string(message.origin)});
    }
    // The time is taken on arrival, since the failover test measures with it.
    void onEvent(ConnectionEvent event, std::string_view detail) noexcept override {
        const std::lock_guard lock(mutex);
        events.push_back({event, std::string(detail), Clock::now()});
    }

    struct Message {
        std::string subject, payload, origin;
    };
    struct Event {
        ConnectionEvent event;
        std::string detail;
        Clock::time_point at;
    };

    std::size_t count() {
        const std::lock_guard lock(mutex);
        return messages.size();
    }
    // Hands over the record and empties it under one lock, so no message can fall between the two
    // steps. count() starts again from 0 afterwards.
    std::vector<Message> takeMessages() {
        const std::lock_guard lock(mutex);
        return std::exchange(messages, {});
    }
    std::vector<Event> takeEvents() {
        const std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
    // Waits (bounded) until `done` holds under the lock.
    template <typename Condition>
    bool await(Condition done, std::chrono::milliseconds limit) {
        // Looks every 5 ms and lets go of the lock in between, so messages can come in. `done`
        // runs with the mutex held and must not call count() or the take functions, which would
        // lock it again. With a limit of 0 the condition is not looked at.
        const Clock::time_point deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            {
                const std::lock_guard lock(mutex);
                if (done(messages, events)) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // At least n: a surplus does not fail here, so tests that care about duplicates must check the
    // messages themselves.
    bool awaitCount(std::size_t n, std::chrono::milliseconds limit) {
        return await([n](const auto& m, const auto&) { return m.size() >= n; }, limit);
    }
    // Searches all events since the last takeEvents, so one that came before the call counts as
    // well.
    bool awaitEvent(ConnectionEvent wanted, std::chrono::milliseconds limit) {
        return await(
            [wanted](const auto&, const auto& e) {
                for (const Event& x : e) {
                    if (x.event == wanted) return true;
                }
                return false;
            },
            limit);
    }

    // Read without the mutex, so it must be set before the connection is opened. Zero means no
    // delay.
    std::chrono::microseconds slowFor{0};

private:
    std::mutex mutex;
    std::vector<Message> messages;  // guarded by mutex
    std::vector<Event> events;      // guarded by mutex
};

// The preferred node's url leads the list. All other settings keep their defaults, which a test
// may change before it makes the connection.
ConnectionSettings settingsFor(const NatsCluster& cluster, int preferred, const std::string& name) {
    ConnectionSettings settings;
    settings.urls = cluster.urls(preferred);
    settings.name = name;
    return settings;
}

std::string payloadOf(std::uint64_t sequence) {
    std::string payload(16, '\0');  // zero bytes inside and at the ends
    // The number takes bytes 4 to 11, with four zero bytes on each side. Sender and receiver share
    // a process, so the byte order does not matter.
    std::memcpy(payload.data() + 4, &sequence, sizeof sequence);
    return payload;
}

// Gives 0 for anything not 16 bytes long, such as "probe". The tests number from 1, so 0 is never
// a real message.
std::uint64_t sequenceOf(const std::string& payload) {
    std::uint64_t sequence = 0;
    if (payload.size() == 16) std::memcpy(&sequence, payload.data() + 4, sizeof sequence);
    return sequence;
}

// Waits until the server has the subscriptions on every node: a message
// published from another node arrives.
void awaitInterest(NatsConnection& sender, Recorder& receiver, const std::string& subject) {
    // Sends up to 200 probes, 10 ms apart, until the first arrives. The recorder must be empty at
    // the start, or nothing is proved. Further probes may still be on their way on return, so
    // callers have to reckon with them.
    for (int i = 0; i < 200 && receiver.count() == 0; ++i) {
        sender.publish(subject, "probe");
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(receiver.count(), 0u) << "no route of interest between the nodes";
}

}  // namespace

TEST(NatsConnection, CarriesEveryMessageOnceInOrderAcrossNodesAndNoneBack) {
    NatsCluster cluster;
    // Declared before the connections, so the listeners are destroyed after the connections that
    // call them.
    Recorder senderSide, receiverSide;
    NatsConnection sender(settingsFor(cluster, 0, "sender"), senderSide);
    NatsConnection receiver(settingsFor(cluster, 1, "receiver"), receiverSide);
    sender.open();
    receiver.open();
    // The port identifies the node. The test means little unless the two connections are on
    // different nodes and the messages cross a route.
    ASSERT_NE(sender.connectedUrl().find(std::to_string(cluster.clientPort(0))), std::string::npos);
    ASSERT_NE(receiver.connectedUrl().find(std::to_string(cluster.clientPort(1))), std::string::npos);
    // Both subjects are needed because ">" stands for at least one token: "N.t.>" does not match
    // "N.t" itself. The sender subscribes too, so that an echo would show up in its recorder.
    sender.subscribe({"N.t", "N.t.>"});
    receiver.subscribe({"N.t", "N.t.>"});
    awaitInterest(sender, receiverSide, "N.t.probe");
    receiverSide.takeMessages();

    constexpr std::uint64_t count = 5000;
    // Probes that came in after the record was emptied are counted here, and the wait below asks
    // for that many more.
    const std::size_t before = receiverSide.count();
    for (std::uint64_t i = 1; i <= count; ++i) {
        // Even numbers carry an origin and odd ones none, so the loop below can check that each
        // message keeps its own: 4 arrives with "bridge-a", 5 with "".
        ASSERT_EQ(sender.publish("N.t.x", payloadOf(i), i % 2 == 0 ? "bridge-a" : ""), PublishResult::sent);
    }
    ASSERT_TRUE(receiverSide.awaitCount(before + count, 20s)) << receiverSide.count();
    std::this_thread::sleep_for(200ms);  // anything extra would arrive now
    const auto got = receiverSide.takeMessages();
    std::uint64_t expected = 1;
    for (const auto& m : got) {
        // Left-over probes carry no number and are skipped without moving `expected`.
        if (m.payload == "probe") continue;
        ASSERT_EQ(sequenceOf(m.payload), expected) << "once each, in order";
        EXPECT_EQ(m.subject, "N.t.x");
        EXPECT_EQ(m.origin, expected % 2 == 0 ? "bridge-a" : "");
        ++expected;
    }
    // `expected` is the next number due, so after all 5000 it stands at 5001.
    EXPECT_EQ(expected, count + 1);
    EXPECT_EQ(senderSide.count(), 0u) << "no_echo: nothing of its own comes back";
    // At least one probe went out in awaitInterest, hence one more than the numbered messages.
    EXPECT_GE(sender.counters().published, count + 1) << "the messages and the probes";
    EXPECT_EQ(receiver.counters().slowConsumerDrops, 0u);
}

// The origin of a received message: this library's reply mark, or the
// origin header (what JetStream stores), or none for a foreign client's,
// whose reply subject is its own business.
TEST(NatsConnection, TakesTheOriginFromTheReplyMarkOrTheHeader) {
    NatsCluster cluster;
    Recorder senderSide, receiverSide;
    NatsConnection sender(settingsFor(cluster, 0, "sender"), senderSide);
    NatsConnection receiver(settingsFor(cluster, 0, "receiver"), receiverSide);
    sender.open();
    receiver.open();
    receiver.subscribe({"N.o.>"});
    awaitInterest(sender, receiverSide, "N.o.probe");
    receiverSide.takeMessages();

    // A null reply or header means the message is sent without one.
    struct Case {
        const char* reply;
        const char* header;
        const char* origin;
    };
    // When both are present the reply mark wins. A mark with nothing behind it gives no origin,
    // and neither does a subject that only begins with similar letters: the dot after ORIGIN is
    // part of the mark.
    const Case cases[] = {
        {"_TARNWELL.ORIGIN.proc-1", nullptr, "proc-1"},
        {nullptr, "proc-2", "proc-2"},
        {"_TARNWELL.ORIGIN.proc-3", "proc-4", "proc-3"},
        {"_INBOX.abc", nullptr, ""},
        {"_TARNWELL.ORIGIN.", nullptr, ""},
        {"_TARNWELL.ORIGINAL.x", nullptr, ""},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        natsMsg* message = nullptr;
        // Built by hand and sent through the raw handle, since publish would add its own mark and
        // could not produce these combinations.
        ASSERT_EQ(natsMsg_Create(&message, "N.o.x", c.reply, "x", 1), NATS_OK);
        if (c.header != nullptr) {
            ASSERT_EQ(natsMsgHeader_Set(message, NatsConnection::originHeader, c.header), NATS_OK);
        }
        ASSERT_EQ(natsConnection_PublishMsg(sender.handle(), message), NATS_OK);
        // Publishing does not take the message over, so it is destroyed here.
        natsMsg_Destroy(message);
    }
    ASSERT_EQ(sender.publish("N.o.x", "x", "proc-5"), PublishResult::sent);
    // The seven cases plus the one sent through publish make eight.
    ASSERT_TRUE(receiverSide.awaitCount(std::size(cases) + 1, 10s)) << receiverSide.count();
    const auto got = receiverSide.takeMessages();
    // All came from one connection, whose order is kept, so message i belongs to case i.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(got[i].origin, cases[i].origin) << "case " << i;
    }
    EXPECT_EQ(got.back().origin, "proc-5") << "publish marks its own";
}

TEST(NatsConnection, ReconnectsToAnotherNodeWithinTwoSecondsWhenItsNodeIsKilled) {
    NatsCluster cluster;
    Recorder senderSide, receiverSide;
    NatsConnection sender(settingsFor(cluster, 0, "sender"), senderSide);
    NatsConnection receiver(settingsFor(cluster, 1, "receiver"), receiverSide);
    sender.open();
    receiver.open();
    receiver.subscribe({"N.s.>"});
    awaitInterest(sender, receiverSide, "N.s.probe");
    receiverSide.takeMessages();

    // 5,000 messages a second for 3 s; the receiver's node dies after 1 s.
    constexpr std::uint64_t rate = 5000;
    // 15000 messages, 3 s at this rate.
    constexpr std::uint64_t count = 3 * rate;
    std::atomic<bool> killed{false};
    // Written by the killer thread and read only after join, which makes the write visible without
    // a lock.
    Clock::time_point killedAt{};
    std::thread killer([&] {
        // The kill has a thread of its own so that it does not hold up the steady sending below.
        std::this_thread::sleep_for(1s);
        killedAt = Clock::now();
        cluster.kill(1);
        killed.store(true, std::memory_order_release);
    });
    const Clock::time_point start = Clock::now();
    for (std::uint64_t i = 1; i <= count; ++i) {
        // Each message has a fixed time counted from the start, 200 microseconds apart, so number
        // 5000 is due at 1 s. A late wake-up is made up for and does not add to the following
        // ones.
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / rate));
        sender.publish("N.s.x", payloadOf(i));
    }
    killer.join();
    ASSERT_TRUE(receiverSide.awaitEvent(ConnectionEvent::reconnected, 5s));
    std::this_thread::sleep_for(500ms);

    const auto events = receiverSide.takeEvents();
    Clock::time_point reconnectedAt{};
    std::string reconnectedTo;
    for (const auto& e : events) {
        // Keeps the first reconnection only. An empty reconnectedTo means none has been found yet.
        if (e.event == ConnectionEvent::reconnected && reconnectedTo.empty()) {
            reconnectedAt = e.at;
            reconnectedTo = e.detail;
        }
    }
    const auto failover = std::chrono::duration_cast<std::chrono::milliseconds>(reconnectedAt - killedAt);
    EXPECT_LT(failover, 2000ms);
    // The address must not hold the killed node's port, so the client really moved to another
    // node.
    EXPECT_EQ(reconnectedTo.find(std::to_string(cluster.clientPort(1))), std::string::npos) << reconnectedTo;

    // At most once: no duplicates, order kept, losses only around the kill.
    const auto got = receiverSide.takeMessages();
    std::uint64_t last = 0;
    for (const auto& m : got) {
        const std::uint64_t s = sequenceOf(m.payload);
        // Greater than the last, not the next one: gaps are losses and allowed here, repeats and
        // steps back are not.
        ASSERT_GT(s, last) << "a duplicate or a reordering";
        last = s;
    }
    // The numbers rise strictly and end at `count` at the latest, so there cannot be more than
    // `count` of them and the unsigned difference does not wrap.
    const std::uint64_t lost = count - got.size();
    EXPECT_GT(got.size(), count / 2);
    EXPECT_LT(lost, rate * 2) << "losses bounded by the detection time (2 s at most at this rate)";
    std::printf("failover: reconnected to another node %lld ms after SIGKILL; %llu of %llu lost at %llu msg/s\n",
                static_cast<long long>(failover.count()), static_cast<unsigned long long>(lost),
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(rate));
    EXPECT_EQ(receiver.counters().reconnects, 1u);
    EXPECT_EQ(receiver.counters().disconnects, 1u);
}

TEST(NatsConnection, HostileSendsAreRefusedOrReportedNotSilent) {
    NatsCluster cluster;
    Recorder side;
    NatsConnection connection(settingsFor(cluster, 0, "hostile"), side);
    connection.open();
    // Asserted because the sizes below are chosen around this limit: one byte above it and exactly
    // at it.
    ASSERT_EQ(connection.maxPayload(), 1048576);

    // Over max_payload: refused by the client, the connection stays up. The
    // origin travels in the reply subject and does not count towards it.
    EXPECT_EQ(connection.publish("N.big", std::string(1048577, 'x')), PublishResult::tooLarge);
    EXPECT_EQ(connection.publish("N.big", std::string(1048577, 'x'), "origin-id-long-enough"), PublishResult::tooLarge);
    EXPECT_EQ(connection.counters().tooLarge, 2u);
    EXPECT_TRUE(connection.connected());
    EXPECT_EQ(connection.publish("N.ok", std::string(1000, '\0')), PublishResult::sent);
    EXPECT_EQ(connection.publish("N.ok", std::string(1048576, 'x'), "origin-id-long-enough"), PublishResult::sent);

    // A subject beyond the server's control line: the server closes the
    // connection for good, which is why the mapping refuses such subjects.
    EXPECT_EQ(connection.publish("N." + std::string(5000, 'a'), "x"), PublishResult::sent);
    ASSERT_TRUE(side.awaitEvent(ConnectionEvent::closed, 10s));
    bool reported = false;
    for (const auto& e : side.takeEvents()) {
        if (e.event == ConnectionEvent::closed) reported = e.detail.find("control line") != std::string::npos;
    }
    EXPECT_TRUE(reported) << "the closing names the control line";
    EXPECT_FALSE(connection.connected());
    // After a final close nothing is buffered any more, unlike while the client is still trying to
    // connect, when publish reports `sent`.
    EXPECT_EQ(connection.publish("N.after", "x"), PublishResult::failed);
}

TEST(NatsConnection, SlowReceiverDropsAtItsPendingLimitAndCountsThem) {
    NatsCluster cluster;
    Recorder senderSide, slow;
    // Set before the connection exists. At 500 microseconds each, 3000 messages would take at
    // least 1.5 s to handle, far longer than the unpaced sender needs.
    slow.slowFor = 500us;
    ConnectionSettings settings = settingsFor(cluster, 1, "slow");
    // Small enough for the burst to overflow it soon.
    settings.pendingMessages = 100;
    NatsConnection sender(settingsFor(cluster, 0, "sender"), senderSide);
    NatsConnection receiver(settings, slow);
    sender.open();
    receiver.open();
    receiver.subscribe({"N.slow.>"});
    awaitInterest(sender, slow, "N.slow.probe");
    // Taken off all later counts, so that only the numbered messages are balanced against the
    // drops.
    const std::size_t probes = slow.count();

    constexpr std::uint64_t count = 3000;
    for (std::uint64_t i = 1; i <= count; ++i) sender.publish("N.slow.x", payloadOf(i));
    // Everything is either delivered or counted as dropped.
    const bool balanced = slow.await(
        [&](const auto& m, const auto&) { return m.size() - probes + receiver.counters().slowConsumerDrops >= count; },
        30s);
    std::this_thread::sleep_for(200ms);
    const auto dropped = receiver.counters().slowConsumerDrops;
    EXPECT_TRUE(balanced);
    // Makes sure the limit was really hit. Otherwise the balance below would hold without testing
    // any drop.
    EXPECT_GT(dropped, 0u);
    // Exact where the wait asked for "at least": with 400 delivered, say, 2600 must be counted as
    // dropped.
    EXPECT_EQ(slow.count() - probes + dropped, count);
    EXPECT_TRUE(receiver.connected()) << "drops in the client, the connection stays";
}

TEST(NatsConnection, ClusterDownAtStartConnectsWhenItComesUp) {
    NatsCluster cluster;
    for (int i = 0; i < 3; ++i) cluster.kill(i);
    Recorder early, other;
    NatsConnection late(settingsFor(cluster, 1, "late"), early);
    const Clock::time_point before = Clock::now();
    late.open();  // no node answers: returns, libnats goes on trying
    EXPECT_LT(Clock::now() - before, 5s);
    EXPECT_FALSE(late.connected());
    // Accepted without a connection. The probes that arrive further down show that the server
    // learned of the subscription after connecting.
    late.subscribe({"N.late", "N.late.>"});
    EXPECT_EQ(late.publish("N.late.early", "buffered while connecting"), PublishResult::sent);
    cluster.restartStopped();
    // `connected`, not `reconnected`: this is the client's first connection, however long it
    // tried.
    ASSERT_TRUE(early.awaitEvent(ConnectionEvent::connected, 10s));
    EXPECT_TRUE(late.connected());

    NatsConnection sender(settingsFor(cluster, 0, "sender"), other);
    sender.open();
    awaitInterest(sender, early, "N.late");
    // The early message also matched late's own subscription "N.late.>". The first one recorded
    // being "N.late" shows that it was not echoed.
    EXPECT_EQ(early.takeMessages().front().subject, "N.late");
}

TEST(NatsConnection, OpenAndCloseMisuse) {
    NatsCluster cluster(NatsCluster::Options{1, false, 0});
    Recorder side;
    // Settings without any url are refused by the constructor.
    EXPECT_THROW(NatsConnection(ConnectionSettings{}, side), std::invalid_argument);
    ConnectionSettings bad;
    bad.urls = {"nats://127.0.0.1:notaport"};
    {
        // The malformed url is no obstacle here because nothing is opened. Publishing then reports
        // a failure, while subscribing throws.
        NatsConnection never(bad, side);  // closed without ever opening
        EXPECT_EQ(never.publish("N.x", "x"), PublishResult::failed);
        EXPECT_THROW(never.subscribe({"N.x"}), std::logic_error);
    }
    NatsConnection connection(settingsFor(cluster, 0, "misuse"), side);
    connection.open();
    EXPECT_THROW(connection.open(), std::logic_error);
    // The second subject has an empty token. A refused subject throws runtime_error, whereas calls
    // in the wrong order throw logic_error.
    EXPECT_THROW(connection.subscribe({"N.ok", "N..bad"}), std::runtime_error);
    connection.close();
    // Closing twice is allowed and does nothing more. A closed connection stays closed, so opening
    // it again throws.
    connection.close();
    EXPECT_THROW(connection.open(), std::logic_error);
    EXPECT_EQ(connection.publish("N.x", "x"), PublishResult::failed);
    for (const auto& e : side.takeEvents()) {
        EXPECT_NE(e.event, ConnectionEvent::disconnected) << "a normal close is not reported as a loss";
        EXPECT_NE(e.event, ConnectionEvent::closed);
    }
}
