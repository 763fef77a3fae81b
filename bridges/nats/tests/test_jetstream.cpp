// JetStream mode against a real 3-node cluster: the stream leader's node
// (which is also the receiver's) killed mid-stream loses nothing and
// delivers nothing twice locally; a process's own messages are not handed
// back; a durable consumer resumes after its process's link ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "JetStreamLink.h"
#include "NatsConnection.h"
#include "helpers/NatsCluster.h"

using namespace std::chrono_literals;
using natstest::NatsCluster;
using vrel::NatsBridge::ConnectionEvent;
using vrel::NatsBridge::ConnectionListener;
using vrel::NatsBridge::ConnectionSettings;
using vrel::NatsBridge::JetStreamLink;
using vrel::NatsBridge::JetStreamSettings;
using vrel::NatsBridge::NatsConnection;
using vrel::NatsBridge::ReceivedMessage;
using Clock = std::chrono::steady_clock;

namespace {

class Quiet : public ConnectionListener {
public:
    void onMessage(const ReceivedMessage&) noexcept override {}
    void onEvent(ConnectionEvent, std::string_view) noexcept override {}
};

ConnectionSettings settingsFor(const NatsCluster& cluster, int preferred) {
    ConnectionSettings settings;
    settings.urls = cluster.urls(preferred);
    return settings;
}

JetStreamSettings linkSettings(const std::string& origin) {
    JetStreamSettings settings;
    settings.stream = "TMBJ";
    settings.subjectNamespace = "J";
    settings.origin = origin;
    settings.durable = "tmb-" + origin;
    settings.ackWait = 2s;
    settings.maxBytes = 64 << 20;  // within the test nodes' file store
    return settings;
}

void prepare(JetStreamLink& link) {
    std::string reason;
    const Clock::time_point deadline = Clock::now() + 15s;
    while (!link.prepare(reason) && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(link.prepared()) << reason;
}

// The node (0-based) that leads the stream, or -1.
int streamLeader(NatsConnection& connection, const std::string& stream) {
    jsCtx* js = nullptr;
    if (natsConnection_JetStream(&js, connection.handle(), nullptr) != NATS_OK) return -1;
    jsStreamInfo* info = nullptr;
    int leader = -1;
    if (js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) == NATS_OK && info->Cluster != nullptr &&
        info->Cluster->Leader != nullptr && info->Cluster->Leader[0] == 'n') {
        leader = std::atoi(info->Cluster->Leader + 1) - 1;
    }
    if (info != nullptr) jsStreamInfo_Destroy(info);
    jsCtx_Destroy(js);
    return leader;
}

// How many messages the stream holds.
std::uint64_t streamMessages(NatsConnection& connection, const std::string& stream) {
    jsCtx* js = nullptr;
    if (natsConnection_JetStream(&js, connection.handle(), nullptr) != NATS_OK) return 0;
    jsStreamInfo* info = nullptr;
    std::uint64_t messages = 0;
    if (js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) == NATS_OK) messages = info->State.Msgs;
    if (info != nullptr) jsStreamInfo_Destroy(info);
    jsCtx_Destroy(js);
    return messages;
}

std::string payloadOf(std::uint64_t sequence) {
    std::string payload(12, '\0');
    std::memcpy(payload.data() + 2, &sequence, sizeof sequence);
    return payload;
}

std::uint64_t sequenceOf(std::string_view payload) {
    std::uint64_t sequence = 0;
    if (payload.size() == 12) std::memcpy(&sequence, payload.data() + 2, sizeof sequence);
    return sequence;
}

}  // namespace

TEST(JetStream, LeaderNodeKilledUnderTheReceiverLosesNothingAndDeliversNothingTwice) {
    NatsCluster cluster;
    Quiet quiet;
    // The stream first, to learn its leader; the receiver then prefers that node.
    NatsConnection probe(settingsFor(cluster, 0), quiet);
    probe.open();
    {
        JetStreamLink maker(probe, linkSettings("maker"));
        prepare(maker);
    }
    const int leader = streamLeader(probe, "TMBJ");
    ASSERT_GE(leader, 0);
    probe.close();
    const int senderNode = (leader + 1) % 3;

    NatsConnection receiverConnection(settingsFor(cluster, leader), quiet);
    NatsConnection senderConnection(settingsFor(cluster, senderNode), quiet);
    receiverConnection.open();
    senderConnection.open();
    JetStreamLink receiver(receiverConnection, linkSettings("receiver"));
    JetStreamLink sender(senderConnection, linkSettings("sender"));
    prepare(receiver);
    prepare(sender);

    constexpr std::uint64_t count = 3000;
    constexpr std::uint64_t rate = 1000;
    std::mutex mutex;
    std::map<std::uint64_t, int> deliveries;  // guarded by mutex
    std::atomic<bool> done{false};
    std::thread receiving([&] {
        const Clock::time_point deadline = Clock::now() + 60s;
        while (!done.load() && Clock::now() < deadline) {
            receiver.fetch(100ms, [&](const ReceivedMessage& m) {
                const std::lock_guard lock(mutex);
                ++deliveries[sequenceOf(m.payload)];
            });
            const std::lock_guard lock(mutex);
            if (deliveries.size() >= count) break;
        }
    });

    Clock::time_point killedAt{};
    std::thread killer([&] {
        std::this_thread::sleep_for(1s);
        killedAt = Clock::now();
        cluster.kill(leader);
    });
    const Clock::time_point start = Clock::now();
    for (std::uint64_t i = 1; i <= count; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / rate));
        ASSERT_EQ(sender.publish("J.t.x", payloadOf(i)), JetStreamLink::Outcome::queued);
        sender.resendDue();
    }
    killer.join();
    const Clock::time_point settleBy = Clock::now() + 40s;
    while (sender.unsettled() > 0 && Clock::now() < settleBy) {
        sender.resendDue();
        std::this_thread::sleep_for(10ms);
    }
    const auto settledAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killedAt);
    EXPECT_EQ(sender.unsettled(), 0u);
    receiving.join();
    done.store(true);

    std::uint64_t missing = 0;
    int twice = 0;
    {
        const std::lock_guard lock(mutex);
        for (std::uint64_t i = 1; i <= count; ++i) {
            const auto found = deliveries.find(i);
            if (found == deliveries.end()) {
                ++missing;
            } else if (found->second > 1) {
                ++twice;
            }
        }
        EXPECT_EQ(deliveries.size(), count);
    }
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(twice, 0);
    const auto s = sender.counters();
    const auto r = receiver.counters();
    // A duplicate acknowledgement answers a re-send whose first answer never
    // came: each message is acknowledged once, as new or as a duplicate.
    EXPECT_EQ(s.stored, count) << "each acknowledged once";
    EXPECT_EQ(streamMessages(receiverConnection, "TMBJ"), count) << "each stored once";
    std::printf(
        "jetstream: leader n%d killed; sender settled %lld ms after the kill, %llu re-sent, %llu acknowledged as "
        "duplicates; receiver: %llu delivered, %llu redeliveries dropped, %llu missing, %d twice\n",
        leader + 1, static_cast<long long>(settledAfter.count()), static_cast<unsigned long long>(s.resent),
        static_cast<unsigned long long>(s.storedTwice), static_cast<unsigned long long>(r.delivered),
        static_cast<unsigned long long>(r.duplicatesDropped), static_cast<unsigned long long>(missing), twice);

    // The killed node comes back and catches up: its copy of the stream holds every message.
    cluster.restartStopped(false);
    const std::string holdsAll = "\"messages\": " + std::to_string(count) + ",";
    bool caughtUp = false;
    for (int i = 0; i < 300 && !caughtUp; ++i) {
        std::string jsz;
        natstest::httpGet(cluster.monitorPort(leader), "/jsz?accounts=true&streams=true", &jsz, 2s);
        caughtUp = jsz.find(holdsAll) != std::string::npos;
        if (!caughtUp) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(caughtUp) << "the restarted node's copy of the stream";
}

TEST(JetStream, OwnMessagesAreNotHandedBackAndADurableResumes) {
    NatsCluster cluster;
    Quiet quiet;
    NatsConnection a(settingsFor(cluster, 0), quiet);
    NatsConnection b(settingsFor(cluster, 1), quiet);
    a.open();
    b.open();
    JetStreamLink sender(a, linkSettings("a"));
    prepare(sender);
    std::vector<std::uint64_t> got;
    const auto collect = [&](const ReceivedMessage& m) { got.push_back(sequenceOf(m.payload)); };
    {
        JetStreamLink receiver(b, linkSettings("b"));
        prepare(receiver);
        for (std::uint64_t i = 1; i <= 50; ++i) sender.publish("J.x", payloadOf(i));
        const Clock::time_point deadline = Clock::now() + 10s;
        while (got.size() < 50 && Clock::now() < deadline) receiver.fetch(100ms, collect);
    }  // this process's link ends; its durable stays
    for (std::uint64_t i = 51; i <= 100; ++i) sender.publish("J.x", payloadOf(i));
    {
        JetStreamLink again(b, linkSettings("b"));
        prepare(again);
        const Clock::time_point deadline = Clock::now() + 10s;
        while (got.size() < 100 && Clock::now() < deadline) again.fetch(100ms, collect);
    }
    ASSERT_EQ(got.size(), 100u);
    for (std::uint64_t i = 0; i < 100; ++i) EXPECT_EQ(got[i], i + 1);

    std::size_t fetched = 0;
    const Clock::time_point deadline = Clock::now() + 10s;
    while (sender.counters().ownDropped < 100 && Clock::now() < deadline) {
        fetched += sender.fetch(100ms, [](const ReceivedMessage&) { ADD_FAILURE() << "its own message came back"; });
    }
    EXPECT_EQ(fetched, 100u) << "fetched, and each dropped as its own";
    EXPECT_EQ(sender.counters().ownDropped, 100u);
    EXPECT_EQ(sender.counters().delivered, 0u);
}
