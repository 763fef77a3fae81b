// JetStream mode against a real 3-node cluster: the stream leader's node
// (which is also the receiver's) killed mid-stream loses nothing and
// delivers nothing twice locally; a process's own messages are not handed
// back; a durable consumer resumes after its process's link ended; what
// the message ids guarantee beyond the duplicate window and the seen window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// A JetStream context whose requests wait 30 s for the servers' answer:
// libnats's default of 5 s can run out on a loaded machine (an election
// in hand, say), which would read as "no leader" or "no messages".
natsStatus patientContext(jsCtx** js, natsConnection* connection) {
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = 30000;
    return natsConnection_JetStream(js, connection, &options);
}

// The node (0-based) that leads the stream, or -1.
int streamLeader(NatsConnection& connection, const std::string& stream) {
    jsCtx* js = nullptr;
    if (patientContext(&js, connection.handle()) != NATS_OK) return -1;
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
    if (patientContext(&js, connection.handle()) != NATS_OK) return 0;
    jsStreamInfo* info = nullptr;
    std::uint64_t messages = 0;
    if (js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) == NATS_OK) messages = info->State.Msgs;
    if (info != nullptr) jsStreamInfo_Destroy(info);
    jsCtx_Destroy(js);
    return messages;
}

// How many messages `node`'s own copy of the stream holds (its /jsz
// report, not the leader's answer), or nothing when it lists no such stream.
std::optional<std::uint64_t> copyOnNode(const NatsCluster& cluster, int node, const std::string& stream) {
    std::string jsz;
    if (natstest::httpGet(cluster.monitorPort(node), "/jsz?accounts=true&streams=true", &jsz, 2s) != 200) {
        return std::nullopt;
    }
    const std::size_t named = jsz.find("\"name\": \"" + stream + "\"");
    if (named == std::string::npos) return std::nullopt;
    const std::string key = "\"messages\": ";
    const std::size_t state = jsz.find("\"state\"", named);
    const std::size_t messages = state == std::string::npos ? state : jsz.find(key, state);
    if (messages == std::string::npos) return std::nullopt;
    return std::strtoull(jsz.c_str() + messages + key.size(), nullptr, 10);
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
    EXPECT_EQ(r.lostInStream, 0u) << "no gap in the stream's sequences across the election";
    std::printf(
        "jetstream: leader n%d killed; sender settled %lld ms after the kill, %llu re-sent, %llu acknowledged as "
        "duplicates; receiver: %llu delivered, %llu redeliveries dropped, %llu missing, %d twice\n",
        leader + 1, static_cast<long long>(settledAfter.count()), static_cast<unsigned long long>(s.resent),
        static_cast<unsigned long long>(s.storedTwice), static_cast<unsigned long long>(r.delivered),
        static_cast<unsigned long long>(r.duplicatesDropped), static_cast<unsigned long long>(missing), twice);

    // The killed node comes back and holds the stream, caught up as a rule.
    // nats-server 2.9.10 was seen to leave it one message short for over
    // 60 s (2,999 of 3,000, in 1 run of 41 on a loaded machine) while both
    // other copies held all, as the leader's count above does: that is the
    // servers' replication, not the bridge's, so a shortfall of a few is
    // printed, not failed; the surviving copies must hold every message.
    cluster.restartStopped(false);
    const Clock::time_point restartedAt = Clock::now();
    std::optional<std::uint64_t> copy;
    while (Clock::now() - restartedAt < 45s) {  // within the test's 120 s; it took 0.2 to 2.6 s
        copy = copyOnNode(cluster, leader, "TMBJ");
        if (copy == count) break;
        std::this_thread::sleep_for(200ms);
    }
    const auto caughtUpAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restartedAt);
    ASSERT_TRUE(copy.has_value()) << "the restarted node n" << leader + 1 << " does not hold the stream";
    for (const int other : {(leader + 1) % 3, (leader + 2) % 3}) {
        EXPECT_EQ(copyOnNode(cluster, other, "TMBJ"), std::optional<std::uint64_t>(count)) << "n" << other + 1;
    }
    constexpr std::uint64_t few = 5;
    EXPECT_LE(*copy, count);
    EXPECT_GE(*copy + few, count) << "the restarted node n" << leader + 1 << "'s copy after " << caughtUpAfter.count()
                                  << " ms";
    std::printf("jetstream: the restarted node n%d held %llu of %llu %lld ms after its restart%s\n", leader + 1,
                static_cast<unsigned long long>(*copy), static_cast<unsigned long long>(count),
                static_cast<long long>(caughtUpAfter.count()), *copy == count ? "" : " (short: the servers' catch-up)");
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

namespace {

// Sends `id` again from a plain JetStream context, as the link does after a
// publish whose answer was lost: the same subject, payload and headers.
// Whether the stream took it as a duplicate, or nothing when it failed.
std::optional<bool> sendAgain(NatsConnection& connection, const std::string& id, std::uint64_t sequence) {
    jsCtx* js = nullptr;
    if (patientContext(&js, connection.handle()) != NATS_OK) return std::nullopt;
    natsMsg* message = nullptr;
    const std::string payload = payloadOf(sequence);
    std::optional<bool> duplicate;
    if (natsMsg_Create(&message, "J.x", nullptr, payload.data(), static_cast<int>(payload.size())) == NATS_OK &&
        natsMsgHeader_Set(message, "Nats-Msg-Id", id.c_str()) == NATS_OK &&
        natsMsgHeader_Set(message, NatsConnection::originHeader, "a") == NATS_OK) {
        jsPubAck* ack = nullptr;
        if (js_PublishMsg(&ack, js, message, nullptr, nullptr) == NATS_OK) duplicate = ack->Duplicate;
        if (ack != nullptr) jsPubAck_Destroy(ack);
    }
    natsMsg_Destroy(message);
    jsCtx_Destroy(js);
    return duplicate;
}

}  // namespace

// What the ids guarantee at their limits: a re-send within the stream's
// duplicate window is stored once; after it, twice; the receiver drops the
// second copy while its seen window still covers the id, and hands it over
// again (counted beyondWindow) once more than its width of newer ids from
// that origin came.
TEST(JetStream, ResendsAfterTheDuplicateWindowAreStoredTwiceAndTheSeenWindowDecides) {
    NatsCluster cluster;
    Quiet quiet;
    NatsConnection a(settingsFor(cluster, 0), quiet);
    NatsConnection b(settingsFor(cluster, 1), quiet);
    a.open();
    b.open();
    JetStreamSettings small = linkSettings("a");
    small.duplicateWindow = 1s;
    JetStreamLink sender(a, small);
    prepare(sender);
    JetStreamLink wide(b, linkSettings("wide"));  // the default seen window, 65,536 ids
    JetStreamSettings narrowSettings = linkSettings("narrow");
    narrowSettings.seenWindow = 64;
    JetStreamLink narrow(b, narrowSettings);
    prepare(wide);
    prepare(narrow);

    constexpr std::uint64_t count = 100;
    for (std::uint64_t i = 1; i <= count; ++i) sender.publish("J.x", payloadOf(i));
    const Clock::time_point settleBy = Clock::now() + 20s;
    while (sender.unsettled() > 0 && Clock::now() < settleBy) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sender.counters().stored, count);

    EXPECT_EQ(sendAgain(a, "a-1", 1), std::optional<bool>(true)) << "within the window: stored once";
    EXPECT_EQ(streamMessages(a, "TMBJ"), count);
    // After the window (1 s, counted from each id's first storing, and
    // forgotten by the stream leader's next sweep), the same ids are new.
    const Clock::time_point firstSent = Clock::now();
    long long storedTwiceAfter = 0;
    for (const std::uint64_t sequence : {std::uint64_t{1}, count}) {
        std::optional<bool> again;
        for (int i = 0; i < 40 && again != std::optional<bool>(false); ++i) {
            std::this_thread::sleep_for(250ms);
            again = sendAgain(a, "a-" + std::to_string(sequence), sequence);
        }
        ASSERT_EQ(again, std::optional<bool>(false)) << "a-" << sequence << " never stored twice";
        storedTwiceAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - firstSent).count();
    }
    EXPECT_EQ(streamMessages(a, "TMBJ"), count + 2) << "two ids stored twice";

    const auto drain = [](JetStreamLink& link, std::vector<std::uint64_t>& got) {
        const Clock::time_point deadline = Clock::now() + 15s;
        while (link.counters().delivered + link.counters().duplicatesDropped < count + 2 && Clock::now() < deadline) {
            link.fetch(100ms, [&](const ReceivedMessage& m) { got.push_back(sequenceOf(m.payload)); });
        }
    };
    std::vector<std::uint64_t> byWide;
    std::vector<std::uint64_t> byNarrow;
    drain(wide, byWide);
    drain(narrow, byNarrow);
    const auto w = wide.counters();
    const auto n = narrow.counters();
    EXPECT_EQ(w.delivered, count);
    EXPECT_EQ(w.duplicatesDropped, 2u) << "both second copies within its window";
    EXPECT_EQ(w.beyondWindow, 0u);
    EXPECT_EQ(w.lostInStream + n.lostInStream, 0u);
    EXPECT_EQ(n.delivered, count + 1) << "id 1 is 99 below the highest, beyond a window of 64: handed over again";
    EXPECT_EQ(n.beyondWindow, 1u);
    EXPECT_EQ(n.duplicatesDropped, 1u) << "id 100 is within it";
    ASSERT_EQ(byNarrow.size(), count + 1);
    EXPECT_EQ(byNarrow.back(), 1u);
    std::printf(
        "jetstream ids at their limits: both re-sends stored as new %lld ms after the first try (window 1 s); seen "
        "window 65536: %llu delivered, %llu dropped; seen window 64: %llu delivered (%llu beyond it), %llu dropped\n",
        storedTwiceAfter, static_cast<unsigned long long>(w.delivered),
        static_cast<unsigned long long>(w.duplicatesDropped), static_cast<unsigned long long>(n.delivered),
        static_cast<unsigned long long>(n.beyondWindow), static_cast<unsigned long long>(n.duplicatesDropped));
}

// A stream at its limit (discard "old") removes what a consumer had not
// fetched yet: the gap in the stream's sequences is counted, before a new
// consumer's first fetch, between two fetches, and for a consumer resumed
// after its link ended.
TEST(JetStream, WhatTheStreamRemovedBeforeItWasFetchedIsCountedAsLost) {
    NatsCluster cluster;
    Quiet quiet;
    NatsConnection a(settingsFor(cluster, 0), quiet);
    NatsConnection b(settingsFor(cluster, 1), quiet);
    a.open();
    b.open();
    JetStreamSettings bounded = linkSettings("a");
    bounded.maxMessages = 20;
    JetStreamLink sender(a, bounded);
    prepare(sender);
    const auto publish = [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t i = from; i <= to; ++i) sender.publish("J.x", payloadOf(i));
        const Clock::time_point settleBy = Clock::now() + 20s;
        while (sender.unsettled() > 0 && Clock::now() < settleBy) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(sender.unsettled(), 0u);
    };
    std::vector<std::uint64_t> got;
    const auto fetchAll = [&](JetStreamLink& link, std::size_t expected) {
        const Clock::time_point deadline = Clock::now() + 10s;
        while (got.size() < expected && Clock::now() < deadline) {
            link.fetch(100ms, [&](const ReceivedMessage& m) { got.push_back(sequenceOf(m.payload)); });
        }
        link.fetch(300ms, [&](const ReceivedMessage& m) { got.push_back(sequenceOf(m.payload)); });
    };
    std::uint64_t lostBefore = 0;
    {
        JetStreamLink receiver(b, linkSettings("b"));
        prepare(receiver);
        publish(1, 30);  // before its first fetch: the stream keeps 11..30
        fetchAll(receiver, 20);
        EXPECT_EQ(receiver.counters().lostInStream, 10u) << "1..10 removed before the first fetch";
        publish(31, 80);  // 50 more while it does not fetch: the stream keeps 61..80
        fetchAll(receiver, 40);
        EXPECT_EQ(receiver.counters().lostInStream, 40u) << "and 31..60";
        lostBefore = receiver.counters().lostInStream;
    }                  // the link ends; the named consumer stays
    publish(81, 120);  // the stream keeps 101..120
    JetStreamLink resumed(b, linkSettings("b"));
    prepare(resumed);
    fetchAll(resumed, 60);
    EXPECT_EQ(resumed.counters().lostInStream, 20u) << "81..100 removed while it was away";
    std::vector<std::uint64_t> expected;
    for (const auto& [from, to] : {std::pair<std::uint64_t, std::uint64_t>{11, 30}, {61, 80}, {101, 120}}) {
        for (std::uint64_t i = from; i <= to; ++i) expected.push_back(i);
    }
    EXPECT_EQ(got, expected);
    std::printf("jetstream stream of 20 messages, discard old: got %zu of 120, %llu counted as lost\n", got.size(),
                static_cast<unsigned long long>(lostBefore + resumed.counters().lostInStream));
}

// A live link whose consumer the servers removed (nobody fetched for
// forgetConsumerAfter: a long cut, a stalled host) finds it gone while its
// fetches find nothing and makes it again from where it was: what was
// published meanwhile still comes, once, in order.
TEST(JetStream, AConsumerRemovedUnderALiveLinkIsMadeAgainFromWhereItWas) {
    NatsCluster cluster;
    Quiet quiet;
    NatsConnection a(settingsFor(cluster, 0), quiet);
    NatsConnection b(settingsFor(cluster, 1), quiet);
    a.open();
    b.open();
    JetStreamLink sender(a, linkSettings("a"));
    prepare(sender);
    JetStreamSettings forgetful = linkSettings("b");
    forgetful.forgetConsumerAfter = 1s;
    JetStreamLink receiver(b, forgetful);
    prepare(receiver);
    std::vector<std::uint64_t> got;
    const auto collect = [&](const ReceivedMessage& m) { got.push_back(sequenceOf(m.payload)); };
    const auto publish = [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t i = from; i <= to; ++i) sender.publish("J.x", payloadOf(i));
        const Clock::time_point settleBy = Clock::now() + 20s;
        while (sender.unsettled() > 0 && Clock::now() < settleBy) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(sender.unsettled(), 0u);
    };
    const auto consumerThere = [&] {
        jsCtx* js = nullptr;
        if (patientContext(&js, a.handle()) != NATS_OK) return true;
        jsConsumerInfo* info = nullptr;
        jsErrCode code = static_cast<jsErrCode>(0);
        js_GetConsumerInfo(&info, js, "TMBJ", "tmb-b", nullptr, &code);
        if (info != nullptr) jsConsumerInfo_Destroy(info);
        jsCtx_Destroy(js);
        return code != JSConsumerNotFoundErr;
    };

    publish(1, 10);
    for (int i = 0; i < 100 && got.size() < 10; ++i) receiver.fetch(100ms, collect);
    ASSERT_EQ(got.size(), 10u);
    // No fetch for a while: the servers remove the consumer.
    const Clock::time_point idleFrom = Clock::now();
    while (consumerThere() && Clock::now() - idleFrom < 20s) std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(consumerThere()) << "the servers kept an idle consumer";
    publish(11, 20);  // while it has no consumer
    const Clock::time_point fetchFrom = Clock::now();
    while (receiver.prepared() && Clock::now() - fetchFrom < 15s) receiver.fetch(100ms, collect);
    const auto foundAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - fetchFrom);
    ASSERT_FALSE(receiver.prepared()) << "the link never noticed its consumer was gone";
    prepare(receiver);
    publish(21, 30);
    for (int i = 0; i < 100 && got.size() < 30; ++i) receiver.fetch(100ms, collect);
    receiver.fetch(300ms, collect);  // anything twice would come now
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 1; i <= 30; ++i) expected.push_back(i);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(receiver.counters().consumersMadeAgain, 1u);
    EXPECT_EQ(receiver.counters().lostInStream, 0u) << "the stream still held 11..20";
    std::printf(
        "jetstream consumer removed under a live link: found gone %lld ms into fetching, made again; "
        "%zu of 30 got, %llu counted as lost\n",
        static_cast<long long>(foundAfter.count()), got.size(),
        static_cast<unsigned long long>(receiver.counters().lostInStream));
}

namespace {

// Fetches until `count` messages came or the deadline passed; each fetch
// must bring one batch at most.
std::vector<std::uint64_t> fetchAll(JetStreamLink& link, std::size_t count, std::chrono::milliseconds wait,
                                    std::size_t batch, Clock::duration limit) {
    std::vector<std::uint64_t> got;
    const Clock::time_point deadline = Clock::now() + limit;
    while (got.size() < count && Clock::now() < deadline) {
        const std::size_t came =
            link.fetch(wait, [&](const ReceivedMessage& m) { got.push_back(sequenceOf(m.payload)); });
        EXPECT_LE(came, batch) << "one fetch brought more than a batch";
        if (came > batch) break;
    }
    return got;
}

// The first and last of `from`..`to` missing from `got`, and how many came twice.
std::string gapsIn(const std::vector<std::uint64_t>& got, std::uint64_t from, std::uint64_t to) {
    std::map<std::uint64_t, int> seen;
    for (const std::uint64_t s : got) ++seen[s];
    std::uint64_t missing = 0;
    int twice = 0;
    for (std::uint64_t i = from; i <= to; ++i) {
        const auto found = seen.find(i);
        if (found == seen.end()) ++missing;
        if (found != seen.end() && found->second > 1) ++twice;
    }
    return std::to_string(missing) + " missing, " + std::to_string(twice) + " twice";
}

}  // namespace

// Fetches far shorter than the way to the stream and back: answers to
// pulls that were given up arrive while the next fetch runs. Each fetch
// still brings one batch at most and every message comes once, in order.
TEST(JetStream, LateAnswersToGivenUpPullsStayWithinABatchAndComeOnceInOrder) {
    NatsCluster cluster;
    Quiet quiet;
    NatsConnection a(settingsFor(cluster, 0), quiet);
    NatsConnection b(settingsFor(cluster, 1), quiet);
    a.open();
    b.open();
    JetStreamLink sender(a, linkSettings("s"));
    JetStreamSettings small = linkSettings("r");
    small.fetchBatch = 16;
    JetStreamLink receiver(b, small);
    prepare(sender);
    prepare(receiver);
    constexpr std::uint64_t count = 4000;
    for (std::uint64_t i = 1; i <= count; ++i) sender.publish("J.t.late", payloadOf(i));
    const Clock::time_point settleBy = Clock::now() + 30s;
    while (sender.unsettled() > 0 && Clock::now() < settleBy) {
        sender.resendDue();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(sender.unsettled(), 0u);
    const auto got = fetchAll(receiver, count, 1ms, 16, 60s);
    EXPECT_EQ(got.size(), count) << gapsIn(got, 1, count);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], i + 1) << "at " << i;
}

namespace {

// Sends a JetStream API request from a plain connection; its answer.
std::string apiRequest(NatsConnection& connection, const std::string& subject) {
    natsMsg* reply = nullptr;
    if (natsConnection_RequestString(&reply, connection.handle(), subject.c_str(), "", 5000) != NATS_OK) return "";
    std::string text(natsMsg_GetData(reply) != nullptr ? natsMsg_GetData(reply) : "",
                     static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return text;
}

}  // namespace

// Under a receiver that pulls: its durable deleted, the consumer's leader
// and the stream's leader made to step down. Pulls that go unanswered
// meanwhile are given up, the consumer made again when it is gone (from
// the first sequence not handed over, reported, counted), and every
// message comes once. Idle, nothing is reported.
TEST(JetStream, ConsumerDeletedOrLeadersSteppingDownUnderAReceiverItRecoversAndLosesNothing) {
    const struct {
        const char* name;
        const char* api;  // "%s" the stream, "%c" the consumer
        bool deleted;
    } cases[] = {
        {"consumer leader steps down", "$JS.API.CONSUMER.LEADER.STEPDOWN.%s.%c", false},
        {"stream leader steps down", "$JS.API.STREAM.LEADER.STEPDOWN.%s", false},
        {"consumer deleted", "$JS.API.CONSUMER.DELETE.%s.%c", true},  // last: the stream holds older messages
    };
    NatsCluster cluster;
    Quiet quiet;
    NatsConnection a(settingsFor(cluster, 0), quiet);
    NatsConnection b(settingsFor(cluster, 1), quiet);
    NatsConnection admin(settingsFor(cluster, 2), quiet);
    a.open();
    b.open();
    admin.open();
    JetStreamLink sender(a, linkSettings("s"));
    prepare(sender);
    std::uint64_t next = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string origin = std::string("r") + std::to_string(next);
        const JetStreamSettings settings = linkSettings(origin);
        JetStreamLink receiver(b, settings);
        prepare(receiver);
        std::string notice;
        bool trouble = false;
        // Idle for longer than a pull request lives: expiries are no trouble.
        const Clock::time_point idleUntil = Clock::now() + 3s;
        while (Clock::now() < idleUntil) {
            receiver.fetch(100ms, [](const ReceivedMessage&) {});
            EXPECT_FALSE(receiver.takeNotice(notice, trouble)) << notice;
        }
        EXPECT_EQ(receiver.counters().pullsUnanswered, 0u);

        const std::uint64_t first = next;
        constexpr std::uint64_t half = 300;
        std::vector<std::uint64_t> got;
        const auto collect = [&](const ReceivedMessage& m) { got.push_back(sequenceOf(m.payload)); };
        for (std::uint64_t i = 0; i < half; ++i) sender.publish("J.t.d", payloadOf(next++));
        const Clock::time_point firstHalfBy = Clock::now() + 20s;
        while (got.size() < half && Clock::now() < firstHalfBy) receiver.fetch(100ms, collect);
        ASSERT_EQ(got.size(), half);

        std::string api = c.api;
        api.replace(api.find("%s"), 2, "TMBJ");
        if (const std::size_t at = api.find("%c"); at != std::string::npos) api.replace(at, 2, settings.durable);
        const Clock::time_point disruptedAt = Clock::now();
        const std::string answer = apiRequest(admin, api);
        EXPECT_NE(answer.find("\"success\":true"), std::string::npos) << api << ": " << answer;
        for (std::uint64_t i = 0; i < half; ++i) sender.publish("J.t.d", payloadOf(next++));
        std::vector<std::string> notices;
        const Clock::time_point deadline = Clock::now() + 30s;
        std::string reason;
        while (got.size() < 2 * half && Clock::now() < deadline) {
            sender.resendDue();
            if (!receiver.prepared() && !receiver.prepare(reason)) std::this_thread::sleep_for(100ms);
            receiver.fetch(100ms, collect);
            while (receiver.takeNotice(notice, trouble)) notices.push_back(notice);
        }
        EXPECT_EQ(got.size(), 2 * half) << gapsIn(got, first, next - 1);
        const auto allAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - disruptedAt);
        std::this_thread::sleep_for(200ms);
        receiver.fetch(100ms, collect);  // a duplicate would come now
        EXPECT_EQ(gapsIn(got, first, next - 1), "0 missing, 0 twice");
        const auto counters = receiver.counters();
        EXPECT_EQ(counters.consumersMadeAgain, c.deleted ? 1u : 0u);
        // Made again from where this receiver was, not from the stream's start.
        EXPECT_LT(counters.duplicatesDropped, half);
        EXPECT_EQ(counters.lostInStream, 0u);
        std::printf(
            "jetstream, %s: %zu of %llu delivered once, all %lld ms after it; %llu pulls unanswered, consumer made "
            "again %llu times\n",
            c.name, got.size(), static_cast<unsigned long long>(2 * half), static_cast<long long>(allAfter.count()),
            static_cast<unsigned long long>(counters.pullsUnanswered),
            static_cast<unsigned long long>(counters.consumersMadeAgain));
        for (const std::string& n : notices) std::printf("  notice: %s\n", n.c_str());
    }
}

// Steady traffic far below what a pull asks for: pulls end by expiring with
// part of their batch, and the servers do not always say so. Each message
// must still come within a generous bound, and no pull counts as unanswered.
TEST(JetStream, PacedTrafficThatNeverFillsABatchArrivesPromptlyWithNoPullUnanswered) {
    NatsCluster cluster;
    Quiet quiet;
    NatsConnection a(settingsFor(cluster, 0), quiet);
    NatsConnection b(settingsFor(cluster, 1), quiet);
    a.open();
    b.open();
    JetStreamLink sender(a, linkSettings("s"));
    JetStreamLink receiver(b, linkSettings("r"));
    prepare(sender);
    prepare(receiver);
    constexpr std::uint64_t count = 8000;  // 4 s at 2000 a second
    constexpr auto every = 500us;
    // The send time of message i (steady clock, ns), written before it is published.
    std::vector<std::atomic<std::int64_t>> sentAt(count + 1);
    const auto nanosecondsNow = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    };
    std::thread publisher([&] {
        const Clock::time_point start = Clock::now();
        for (std::uint64_t i = 1; i <= count; ++i) {
            std::this_thread::sleep_until(start + every * i);
            // Release: the receiver's acquire load reads it after the message came.
            sentAt[i].store(nanosecondsNow(), std::memory_order_release);
            sender.publish("J.t.paced", payloadOf(i));
            sender.resendDue();
        }
        const Clock::time_point settleBy = Clock::now() + 20s;
        while (sender.unsettled() > 0 && Clock::now() < settleBy) {
            sender.resendDue();
            std::this_thread::sleep_for(10ms);
        }
    });
    std::vector<double> latencies;  // ms
    std::size_t got = 0;
    const Clock::time_point deadline = Clock::now() + 60s;
    while (got < count && Clock::now() < deadline) {
        receiver.fetch(100ms, [&](const ReceivedMessage& m) {
            const std::uint64_t i = sequenceOf(m.payload);
            ++got;
            if (i == 0 || i > count) return;
            const std::int64_t sent = sentAt[i].load(std::memory_order_acquire);
            latencies.push_back(static_cast<double>(nanosecondsNow() - sent) / 1e6);
        });
    }
    publisher.join();
    ASSERT_EQ(got, count);
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    const double worst = latencies.back();
    const auto unanswered = receiver.counters().pullsUnanswered;
    std::printf(
        "jetstream paced at 2000 a second: %zu messages, latency median %.2f ms, worst %.1f ms; "
        "%llu pulls unanswered\n",
        latencies.size(), median, worst, static_cast<unsigned long long>(unanswered));
    EXPECT_LT(worst, 1000.0) << "a message waited at the server";
    EXPECT_EQ(unanswered, 0u);
}
