// The NATS bridge end to end: host processes, each with its own local
// broker and bridge, on different nodes of a 3-node cluster of the test's
// own; a node killed under a receiver in both modes; what a foreign client
// can send; a cluster that is down at start; misuse of the C interface and
// of the status callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "TarnwellMessageBroker.hpp"
#include "TarnwellNatsBridge.h"
#include "helpers/HostReplies.h"
#include "helpers/NatsCluster.h"
#include "helpers/Process.h"

namespace {

using namespace std::chrono_literals;
using bridgetest::Process;
using natstest::NatsCluster;
using Clock = std::chrono::steady_clock;

// Upper bound for one answer from a host. ask adds 5 s to it, so a "connected 40000" command runs
// out inside the host, at 40 s, before the 50 s here do, and the test then sees the host's own
// answer instead of a timeout.
constexpr auto patience = 45000ms;

// A host that died must fail the test, not end it (and its cluster) by SIGPIPE.
const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// The comma goes in front of each url but the first, because `all` is empty only then: {"u1",
// "u2"} gives "u1,u2", and an empty list gives "".
std::string join(const std::vector<std::string>& urls) {
    std::string all;
    for (const std::string& url : urls) all += (all.empty() ? "" : ",") + url;
    return all;
}

// One nats_bridge_host process, spoken to line by line.
class Host {
public:
    // An empty `durable` means core mode, any other name is passed on as the JetStream durable.
    // The constructor returns once the host has said STARTED. If that line never comes the test is
    // marked failed but goes on, so later calls on this host may fail as well.
    Host(const NatsCluster& cluster, int preferred, const std::string& durable = "")
        : process(arguments(cluster, preferred, durable)) {
        EXPECT_TRUE(process.waitForLine("STARTED", patience));
    }

    // Static because it builds the arguments for `process` in the initializer list, before the
    // Host exists. The preferred node's url comes first in the list. Core and JetStream hosts get
    // different namespaces, "tc" and "tj", so the two modes use separate subjects: topic t/plain
    // is tc.t.plain in core mode.
    static std::vector<std::string> arguments(const NatsCluster& cluster, int preferred, const std::string& durable) {
        std::vector<std::string> args{TMB_NATS_BRIDGE_HOST,
                                      "--urls",
                                      join(cluster.urls(preferred)),
                                      "--namespace",
                                      durable.empty() ? "tc" : "tj",
                                      "--export",
                                      "t",
                                      "--import",
                                      "t",
                                      "--record",
                                      "t"};
        if (!durable.empty()) {
            args.push_back("--jetstream");
            args.push_back(durable);
        }
        return args;
    }

    // Writes one command and waits for the line that answers it. The line may carry more than
    // `answer`, for example a number that waitFor parses. If nothing comes in time, the failure is
    // recorded under the command's text and "" is returned, so callers must cope with an empty
    // line.
    std::string ask(const std::string& command, const std::string& answer) {
        process.writeLine(command);
        const auto line = process.waitForLine(answer, patience + 5s);
        EXPECT_TRUE(line.has_value()) << command;
        return line.value_or("");
    }
    // The whole line is compared, because a host that did not get through answers "NOT CONNECTED",
    // which also holds the word waited for.
    void waitConnected() { EXPECT_EQ(ask("connected 40000", "CONNECTED"), "CONNECTED"); }
    // Only writes the command and returns, so that several hosts can publish at the same time and
    // a test can kill a node halfway. published() collects the answer later.
    void publish(const std::string& topic, int count, const std::string& prefix, int rate = 0) {
        process.writeLine("publish " + topic + " " + std::to_string(count) + " " + prefix + " " + std::to_string(rate));
    }
    // The publish command has gone out already, so an empty line is sent here, and only the
    // PUBLISHED that answers the earlier command is of interest.
    void published() { ask("", "PUBLISHED"); }
    // The number starts at index 9, behind "RECEIVED ": "RECEIVED 6000" gives 6000. It is the
    // host's count when its wait ended, so it can be below `count` after a timeout. A missing
    // answer gives 0.
    std::size_t waitFor(std::size_t count, int ms = 20000) {
        const std::string line = ask("wait " + std::to_string(count) + " " + std::to_string(ms), "RECEIVED");
        return line.size() > 9 ? std::stoul(line.substr(9)) : 0;
    }
    // Collects the lines of a multi-line answer up to END and cuts `skip` characters off the front
    // of each. If the host falls silent for `patience`, what came so far is returned without a
    // failure, so callers must check the contents. A line shorter than `skip` would make substr
    // throw.
    std::vector<std::string> lines(const std::string& command, std::size_t skip) {
        process.writeLine(command);
        std::vector<std::string> out;
        while (const auto line = process.readLine(patience)) {
            if (*line == "END") break;
            out.push_back(line->substr(skip));
        }
        return out;
    }
    // The 8 characters cut off stand before topic|data1|data2, the form that bySender takes apart.
    std::vector<std::string> received() { return lines("dump", 8); }
    // What is left of an event line starts with its time and the event's number, which the tests
    // read with a stream.
    std::vector<std::string> events() { return lines("events", 6); }
    // "stop" also ends the bridge and answers with its final counters under another word, STOPPED.
    // Dumps of messages and events therefore have to be taken before it.
    std::map<std::string, std::uint64_t> counters(const std::string& command = "counters") {
        return natstest::countersIn(ask(command, command == "stop" ? "STOPPED" : "COUNTERS"));
    }

private:
    // Tests declare their hosts after the cluster, so each host process is let go while the
    // cluster object still exists.
    Process process;
};

// Per sender (data1's prefix): the sequence numbers in the order they came.
std::map<std::string, std::vector<int>> bySender(const std::vector<std::string>& messages) {
    std::map<std::string, std::vector<int>> senders;
    for (const std::string& m : messages) {
        // Traced with "t/a|A17|": the bars are at 3 and 7, data1 is "A17", its first digit is at
        // 1, and 17 is appended to the list of "A".
        const std::size_t first = m.find('|');
        const std::size_t second = m.find('|', first + 1);
        // Without a second bar `second` is npos and the length becomes huge, which substr cuts to
        // the rest of the string.
        const std::string data1 = m.substr(first + 1, second - first - 1);
        const std::size_t digits = data1.find_first_of("0123456789");
        // Messages with no digit in data1 belong to no numbered series and are left out.
        if (digits == std::string::npos) continue;
        // The sender's name ends at the first digit, so the prefixes that tests choose must not
        // contain digits themselves.
        senders[data1.substr(0, digits)].push_back(std::stoi(data1.substr(digits)));
    }
    return senders;
}

// 0..count-1 once each in order.
void expectAllInOrder(const std::vector<int>& got, int count, const std::string& who) {
    // The length is checked first so that the index below stays in range. Right length plus value
    // i at each place i rules out a loss, a duplicate and a reordering together. ASSERT leaves
    // only this helper, so the calling test goes on after a failure.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(count)) << who;
    for (int i = 0; i < count; ++i) ASSERT_EQ(got[static_cast<std::size_t>(i)], i) << who;
}

}  // namespace

// Both hosts export and import the same prefix "t", which is the setup in which a bridge could
// send imports back out. Each host's record is checked for both senders, then the counters are
// checked against it.
TEST(NatsBridge, CoreTwoProcessesOnDifferentNodesEveryMessageOnceInOrderNoneBack) {
    NatsCluster cluster(NatsCluster::Options{3, false, 0});
    Host a(cluster, 0);
    Host b(cluster, 1);
    a.waitConnected();
    b.waitConnected();
    std::this_thread::sleep_for(1s);  // interest crosses the routes
    constexpr int count = 3000;
    // Both publish commands go out before either answer is awaited, so the traffic runs in both
    // directions at once.
    a.publish("t/a", count, "A");
    b.publish("t/b", count, "B");
    a.published();
    b.published();
    // Each records its own local publishes and the other's imports.
    EXPECT_EQ(a.waitFor(2 * count), 2u * count);
    EXPECT_EQ(b.waitFor(2 * count), 2u * count);
    std::this_thread::sleep_for(500ms);  // anything extra, an echo say, would come now
    for (Host* host : {&a, &b}) {
        const auto senders = bySender(host->received());
        // Asserted before the at() calls below, which would throw for a missing sender. An echo
        // would not add a sender but make that sender's list longer than 3000.
        ASSERT_EQ(senders.size(), 2u);
        expectAllInOrder(senders.at("A"), count, "A");
        expectAllInOrder(senders.at("B"), count, "B");
    }
    // Read last, since "stop" ends the bridge that the dumps above needed.
    const auto ca = a.counters("stop");
    const auto cb = b.counters("stop");
    EXPECT_EQ(ca.at("exported"), static_cast<std::uint64_t>(count));
    EXPECT_EQ(ca.at("imported"), static_cast<std::uint64_t>(count));
    EXPECT_EQ(cb.at("imported"), static_cast<std::uint64_t>(count));
    // Each of the 3000 imports is published on the local broker under "t", where the bridge's own
    // export subscription sees it again. One suppressed echo per import shows that each was
    // recognised.
    EXPECT_EQ(ca.at("echoesSuppressed"), static_cast<std::uint64_t>(count)) << "imports seen locally, not re-exported";
    // The counters are unsigned, so the sum is 0 only if all three are.
    EXPECT_EQ(ca.at("droppedQueueFull") + ca.at("droppedDisconnected") + ca.at("slowConsumerDrops"), 0u);
}

namespace {

// Sixteen host processes spread over the three nodes, each publishing
// `count` messages on a topic of its own; every host gets every other's
// once, in order per sender, and none of its own back.
void sixteenProcesses(bool jetStream, int count) {
    // The default cluster is used in both modes, because the JetStream run needs nodes with a
    // store.
    NatsCluster cluster;
    constexpr int hosts = 16;
    std::vector<std::unique_ptr<Host>> all;
    for (int i = 0; i < hosts; ++i) {
        // i % 3 puts six hosts on node 0 and five each on nodes 1 and 2. In JetStream mode the
        // names h0 to h15 give each host a durable of its own.
        all.push_back(std::make_unique<Host>(cluster, i % 3, jetStream ? "h" + std::to_string(i) : ""));
    }
    // Nobody publishes until all are connected: core NATS stores nothing, so a host that
    // subscribed late would simply miss the first messages.
    for (auto& host : all) host->waitConnected();
    std::this_thread::sleep_for(1s);  // interest crosses the routes
    // Ticks of the steady clock, compared below with the times in the hosts' events. This needs
    // both processes to use the same clock on the same machine, with nanosecond ticks.
    const auto publishAt = Clock::now().time_since_epoch().count();
    for (int i = 0; i < hosts; ++i) {
        // The sender is marked by a letter, "Ha_" for host 0 up to "Hp_" for host 15, because
        // bySender cuts the name at the first digit. With numbers, "H1_0" and "H2_0" would both be
        // filed under "H".
        all[static_cast<std::size_t>(i)]->publish("t/" + std::to_string(i), count,
                                                  "H" + std::string(1, static_cast<char>('a' + i)) + "_");
    }
    for (auto& host : all) host->published();
    // Own messages are recorded too, so all sixteen senders count: 16 * 200 = 3200 in the core run
    // and 16 * 100 = 1600 in the JetStream run.
    const std::size_t total = static_cast<std::size_t>(hosts) * static_cast<std::size_t>(count);
    for (auto& host : all) EXPECT_EQ(host->waitFor(total, 60000), total);
    for (int i = 0; i < hosts; ++i) {
        // A host short of messages: what its bridge reported, with the time since the first publish.
        auto& host = *all[static_cast<std::size_t>(i)];
        // With a limit of 1 ms this merely asks for the present count. Only hosts whose count
        // differs from the total print their events.
        if (host.waitFor(total, 1) == total) continue;
        for (const std::string& e : host.events()) {
            std::istringstream words(e);
            long long at = 0;
            // Only the time is parsed, and the event is printed whole. An event 2500000 ticks
            // after publishAt shows as +2.5 ms.
            words >> at;
            std::printf("host %d, %+.1f ms: %s\n", i, static_cast<double>(at - publishAt) / 1e6, e.c_str());
        }
    }
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < hosts; ++i) {
        const auto senders = bySender(all[static_cast<std::size_t>(i)]->received());
        // Checked before the lists, since a sender that is missing altogether would have no entry
        // for the loop below to fail on.
        ASSERT_EQ(senders.size(), static_cast<std::size_t>(hosts)) << "host " << i;
        for (const auto& [who, got] : senders) expectAllInOrder(got, count, who + " at host " + std::to_string(i));
    }
    for (auto& host : all) {
        const auto c = host->counters("stop");
        EXPECT_EQ(c.at("exported"), static_cast<std::uint64_t>(count));
        // A host's own messages must not come back, so with 200 messages each it is 15 * 200 =
        // 3000 and not 3200.
        EXPECT_EQ(c.at("imported"), static_cast<std::uint64_t>((hosts - 1) * count));
    }
}

}  // namespace

TEST(NatsBridge, CoreSixteenProcessesOnThreeNodesEachGetsEveryOtherMessageOnceInOrder) { sixteenProcesses(false, 200); }

// Each host's consumer exists before the first message (the hosts wait
// for "JetStream ready"): it delivers what is stored after it was made.
TEST(NatsBridge, JetStreamSixteenProcessesOnThreeNodesEachGetsEveryOtherMessageOnceInOrder) {
    sixteenProcesses(true, 100);
}

// Core mode stores nothing, so messages sent while the receiver has no node are gone. The test
// therefore bounds the loss and the time to reconnect, and still demands order and no duplicates.
TEST(NatsBridge, CoreReceiversNodeKilledReconnectsWithinTwoSecondsLossesBounded) {
    NatsCluster cluster(NatsCluster::Options{3, false, 0});
    Host sender(cluster, 0);
    Host receiver(cluster, 1);
    sender.waitConnected();
    receiver.waitConnected();
    std::this_thread::sleep_for(1s);
    constexpr int rate = 2000;
    // 6000 messages at 2000 a second last 3 s. The kill comes about 1 s in, which leaves traffic
    // before, during and after the failover.
    constexpr int count = 3 * rate;
    sender.publish("t/x", count, "S", rate);
    std::this_thread::sleep_for(1s);
    // Taken before the kill, so the measured failover includes the time the kill itself takes.
    const auto killedAt = Clock::now().time_since_epoch().count();
    cluster.kill(1);
    sender.published();
    // The result is ignored: lost messages keep the count from being reached, and then this only
    // gives late ones up to 3 s to arrive.
    receiver.waitFor(count, 3000);
    std::this_thread::sleep_for(500ms);

    long long reconnectedAt = 0;
    for (const std::string& e : receiver.events()) {
        std::istringstream words(e);
        long long at = 0;
        int event = -1;
        words >> at >> event;
        // Only the first reconnection counts. `event` starts at -1 so that a line without a number
        // is not taken for one.
        if (event == vrel_NatsBridge_Reconnected && reconnectedAt == 0) reconnectedAt = at;
    }
    ASSERT_NE(reconnectedAt, 0) << "no reconnection reported";
    const double failoverMs = static_cast<double>(reconnectedAt - killedAt) / 1e6;
    EXPECT_LT(failoverMs, 2000.0);
    // If nothing arrived, [] yields an empty list, the loss comes to the full 6000 and the bound
    // below fails.
    const auto got = bySender(receiver.received())["S"];
    // Strictly rising, not consecutive: 0, 1, 5 passes as a loss, while 0, 1, 1 and 0, 2, 1 fail.
    for (std::size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "a duplicate or a reordering";
    const int lost = count - static_cast<int>(got.size());
    // Two seconds' worth of messages, 4000 of the 6000.
    EXPECT_LT(lost, 2 * rate) << "losses bounded by the detection time";
    const auto c = receiver.counters("stop");
    EXPECT_EQ(c.at("reconnects"), 1u);
    std::printf(
        "core failover (bridge): reconnected %.1f ms after SIGKILL of the receiver's node; %d of %d lost at %d msg/s\n",
        failoverMs, lost, count, rate);
}

// The counterpart of the core failover: the stream keeps the messages, so after the receiver's
// node dies each number must still arrive, and exactly once.
TEST(NatsBridge, JetStreamReceiversNodeKilledLosesNothingAndDeliversNothingTwice) {
    NatsCluster cluster;
    Host sender(cluster, 0, "sender");
    Host receiver(cluster, 1, "receiver");
    sender.waitConnected();
    receiver.waitConnected();
    // The stream and both consumers exist before the first message counts.
    for (int i = 0; i < 100 && receiver.waitFor(1, 200) == 0; ++i) sender.publish("t/warm", 1, "W");
    // The warm-up messages only prove that the path works from end to end. They carry the prefix
    // W, so bySender keeps them out of the S series checked below.
    ASSERT_GT(receiver.waitFor(1, 5000), 0u);
    constexpr int rate = 1000;
    constexpr int count = 3 * rate;
    sender.publish("t/x", count, "S", rate);
    std::this_thread::sleep_for(1s);
    const auto killedAt = Clock::now();
    cluster.kill(1);
    sender.published();
    // Unacknowledged deliveries come again after the ack wait (5 s).
    std::map<int, int> seen;
    // Far above the ack wait, so several rounds of redelivery fit in before the test gives up.
    const Clock::time_point giveUp = Clock::now() + 40s;
    std::vector<int> got;
    do {
        std::this_thread::sleep_for(500ms);
        got = bySender(receiver.received())["S"];
        // Each dump returns the whole record again, so the tally starts afresh. Without this, each
        // round would count the earlier messages a second time and report duplicates.
        seen.clear();
        for (const int s : got) ++seen[s];
    } while (seen.size() < static_cast<std::size_t>(count) && Clock::now() < giveUp);
    // The loop looks every 500 ms, so this time can be too long by about that much.
    const auto settled = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killedAt);
    std::this_thread::sleep_for(1s);  // a duplicate would come now
    // The loop stops as soon as each number has been seen at least once. Only a later look can
    // show a redelivery that slipped through, so the tally is made again from a new dump.
    got = bySender(receiver.received())["S"];
    seen.clear();
    for (const int s : got) ++seen[s];
    int twice = 0;
    // Counts numbers that came more than once, not the surplus copies: one seen three times adds
    // 1.
    for (const auto& [s, n] : seen) twice += n > 1 ? 1 : 0;
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(count)) << "lost: " << count - static_cast<int>(seen.size());
    EXPECT_EQ(twice, 0);
    const auto own = bySender(sender.received());
    EXPECT_EQ(own.count("S"), 1u);
    // The conditional keeps at() from throwing when the sender recorded nothing, since the EXPECT
    // above does not end the test. 3000 are its local publishes, and anything more would be
    // imports of its own messages.
    EXPECT_EQ(own.count("S") ? own.at("S").size() : 0u, static_cast<std::size_t>(count)) << "none of its own back";
    const auto cs = sender.counters("stop");
    const auto cr = receiver.counters("stop");
    // Re-sent and dropped messages depend on what was in flight at the kill, so they are printed
    // and not checked.
    std::printf(
        "jetstream failover (bridge): all %zu of %d delivered once, %lld ms after the kill; sender re-sent %llu, "
        "receiver dropped %llu redeliveries\n",
        seen.size(), count, static_cast<long long>(settled.count()), static_cast<unsigned long long>(cs.at("resent")),
        static_cast<unsigned long long>(cr.at("duplicatesDropped")));
    cluster.restartStopped(false);
}

TEST(NatsBridge, ForeignSubjectsAndPayloadsAreCountedNotMisdelivered) {
    NatsCluster cluster(NatsCluster::Options{3, false, 0});
    Host receiver(cluster, 1);
    receiver.waitConnected();
    std::this_thread::sleep_for(1s);
    // A foreign client: plain libnats on another node.
    natsConnection* foreign = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&foreign, cluster.url(0).c_str()), NATS_OK);
    // The length is passed explicitly, so zero bytes inside a payload are sent as data and do not
    // end it.
    const auto publish = [&](const char* subject, const std::string& payload) {
        return natsConnection_Publish(foreign, subject, payload.data(), static_cast<int>(payload.size()));
    };
    // The length 5 is needed: built from the literal alone, the string would end at the first zero
    // byte and be just "a".
    const std::string two(std::string("a\0b\0c", 5));
    const struct {
        const char* subject;
        std::string payload;
    } sent[] = {
        {"tc.t.plain", "no zero byte"},             // imported: all of it data1
        {"tc.t.pair", std::string("one\0two", 7)},  // imported: data1 and data2
        {"tc.t.empty", ""},                         // imported: both empty
        {"tc.t.two", two},                          // two zero bytes: no pair of strings
        {"tc.t._41", "x"},                          // a second spelling of "A"
        {"tc.t.a__b", "x"},                         // a lone "_" inside a token
        {"tc.t.a_2f", "x"},                         // lower-case hex
        {"tc.t.big", std::string(2u << 20, 'x')},   // over max_payload: refused by the client, never arrives
    };
    for (const auto& s : sent) {
        // Only the 2 MiB payload is above 1 << 20 = 1048576 bytes. The client itself turns it
        // down, so it never counts at the receiver.
        EXPECT_EQ(publish(s.subject, s.payload), s.payload.size() > (1u << 20) ? NATS_MAX_PAYLOAD : NATS_OK);
    }
    // Waits for the server's reply, so all publishes have reached it before the receiver's wait
    // begins.
    natsConnection_Flush(foreign);
    EXPECT_GE(receiver.waitFor(3, 10000), 3u);
    std::this_thread::sleep_for(500ms);
    const auto messages = receiver.received();
    std::map<std::string, std::string> byTopic;
    for (const std::string& m : messages) {
        const std::size_t bar = m.find('|');
        // Splits at the first bar only: "t/pair|one|two" is stored as "one|two" under "t/pair". At
        // most 40 characters are kept, so a large payload would not flood a failure's output.
        byTopic[m.substr(0, bar)] = m.substr(bar + 1, std::min<std::size_t>(m.size() - bar - 1, 40));
    }
    EXPECT_EQ(byTopic["t/plain"], "no zero byte|");
    EXPECT_EQ(byTopic["t/pair"], "one|two");
    // The lone bar shows that the message came with both strings empty. Had it not come, [] would
    // have given "".
    EXPECT_EQ(byTopic["t/empty"], "|");
    // Checked with count() because [] would create the entry it asks about.
    EXPECT_EQ(byTopic.count("t/two"), 0u);
    EXPECT_EQ(byTopic.count("t/A"), 0u);
    const auto c = receiver.counters("stop");
    EXPECT_EQ(c.at("unmappableIn"), 4u) << "two zero bytes, and three subjects that are no topic's image";
    // The eight sends are all accounted for: 3 imported, 4 unmappable and 1 refused by the client.
    EXPECT_EQ(c.at("imported"), 3u);
    natsConnection_Destroy(foreign);
}

TEST(NatsBridge, ClusterDownAtStartConnectsWhenItComesUp) {
    NatsCluster cluster(NatsCluster::Options{3, false, 0});
    for (int i = 0; i < 3; ++i) cluster.kill(i);
    // The Host constructor still expects STARTED, so this also checks that a bridge starts when no
    // node answers.
    Host late(cluster, 1);
    EXPECT_EQ(late.ask("connected 500", "NOT CONNECTED"), "NOT CONNECTED");
    late.publish("t/early", 3, "E");  // the export queue or the reconnect buffer holds them, or they are counted
    late.published();
    cluster.restartStopped();
    late.waitConnected();
    Host other(cluster, 0);
    other.waitConnected();
    std::this_thread::sleep_for(1s);
    other.publish("t/o", 10, "O");
    other.published();
    // The host records its local publishes too, so 13 is its own 3 early messages plus the 10 from
    // the other host.
    EXPECT_GE(late.waitFor(13), 13u);
    // The exact number from the other side, since the total above could also be reached by a
    // surplus elsewhere.
    EXPECT_EQ(bySender(late.received())["O"].size(), 10u);
}

TEST(NatsBridge, CInterfaceMisuseIsRefusedWithATextAndLeavesNothingRunning) {
    vrel_NatsBridge_Config config;
    vrel_NatsBridge_defaultConfig(&config);
    const char* urls[] = {"nats://127.0.0.1:1"};
    const char* prefixes[] = {"x"};
    config.urls = urls;
    config.urlCount = 1;
    config.exportPrefixes = prefixes;
    config.exportPrefixCount = 1;
    vrel_NatsBridge* bridge = nullptr;
    char error[256] = "";
    // No local broker yet.
    EXPECT_EQ(vrel_NatsBridge_start(&config, &bridge, error, sizeof error), vrel_NatsBridge_Ret_Refused);
    EXPECT_NE(std::string(error).find("vrel_MessageBroker_init"), std::string::npos) << error;
    EXPECT_EQ(bridge, nullptr);

    // From here on a local broker exists, so the refusals below come from the config alone.
    tarnwell::Session session;
    // Expects a refusal whose text contains `words`. The error buffer is emptied first, so that
    // the text of an earlier refusal cannot pass for this one, and the bridge pointer must still
    // be null afterwards.
    const auto refused = [&](vrel_NatsBridge_Config c, const char* words) {
        std::snprintf(error, sizeof error, "%s", "");
        EXPECT_EQ(vrel_NatsBridge_start(&c, &bridge, error, sizeof error), vrel_NatsBridge_Ret_Refused) << words;
        EXPECT_NE(std::string(error).find(words), std::string::npos) << error;
        EXPECT_EQ(bridge, nullptr);
    };
    // A shallow copy: it shares the url and prefix arrays with `config`. It is reset before each
    // case so that only one field is wrong at a time.
    vrel_NatsBridge_Config c = config;
    c.size = 12;
    refused(c, "size");
    c = config;
    c.mode = 7;
    refused(c, "mode 7");
    c = config;
    c.dropPolicy = 7;
    refused(c, "dropPolicy 7");
    c = config;
    // A named array, because the config holds only a pointer to it and it has to live until the
    // start returns.
    const char* badUrls[] = {"mqtt://127.0.0.1:1"};
    c.urls = badUrls;
    refused(c, "nats://");
    c = config;
    c.subjectNamespace = "a..b";
    refused(c, "empty token");
    c = config;
    c.urlCount = 0;
    refused(c, "no NATS url");
    EXPECT_EQ(vrel_NatsBridge_start(nullptr, &bridge, error, sizeof error), vrel_NatsBridge_Ret_Refused);
    EXPECT_EQ(vrel_NatsBridge_start(&config, nullptr, error, sizeof error), vrel_NatsBridge_Ret_Refused);
    EXPECT_EQ(vrel_NatsBridge_stop(nullptr, 0, nullptr), vrel_NatsBridge_Ret_Refused);

    // Nothing listens at that url: the start succeeds and the bridge keeps trying.
    ASSERT_EQ(vrel_NatsBridge_start(&config, &bridge, error, sizeof error), vrel_NatsBridge_Ret_Success) << error;
    // A separate pointer, so that the refused start cannot disturb the handle of the running
    // bridge.
    vrel_NatsBridge* second = nullptr;
    EXPECT_EQ(vrel_NatsBridge_start(&config, &second, error, sizeof error), vrel_NatsBridge_Ret_Refused)
        << "the same path twice";
    vrel_NatsBridge_Counters counters{};
    // The caller states the size of its struct before reading. 8 is refused, and the full size is
    // accepted on the same running bridge.
    counters.size = 8;
    EXPECT_EQ(vrel_NatsBridge_readCounters(bridge, &counters), vrel_NatsBridge_Ret_Refused);
    counters.size = sizeof counters;
    EXPECT_EQ(vrel_NatsBridge_readCounters(bridge, &counters), vrel_NatsBridge_Ret_Success);
    EXPECT_EQ(counters.connected, 0u);
    // Falls under the export prefix "x" while no server is there, so the stop below has a message
    // it cannot deliver and must give up after its 200 ms.
    tarnwell::publish("x/1", "queued", "");
    const Clock::time_point before = Clock::now();
    EXPECT_EQ(vrel_NatsBridge_stop(bridge, 200, &counters), vrel_NatsBridge_Ret_Success);
    EXPECT_LT(Clock::now() - before, 5s) << "stop's drain is bounded";
    EXPECT_EQ(vrel_NatsBridge_version(), static_cast<uint32_t>(TARNWELL_NATS_BRIDGE_VERSION));
}

// The status callback runs on libnats's threads too. A stop from there is
// refused and does nothing (it would close the connection from inside its
// own callback and free the bridge under it), and what a C++ callback
// throws is lost, not the process.
TEST(NatsBridge, StopFromTheStatusCallbackIsRefusedAndWhatItThrowsIsSwallowed) {
    // One node only, so that its death leaves the bridge nowhere to go and the loss is bound to
    // last.
    NatsCluster cluster(NatsCluster::Options{1, false, 0});
    tarnwell::Session session;
    struct Seen {
        // Atomic because the test's thread stores it while libnats's threads read it. It is null
        // until start has returned, and events that come before that find no bridge to stop.
        std::atomic<vrel_NatsBridge*> bridge{nullptr};
        std::mutex mutex;
        std::condition_variable changed;
        // -1 stands for "not called yet", so it must differ from each value that stop can return.
        int stopResult = -1;  // guarded by mutex: what stop said from inside the callback
    } seen;
    // Captures nothing, so it converts to the plain function pointer the C interface takes. Its
    // state comes in through userData.
    const auto onStatus = [](void* userData, vrel_NatsBridge_Event event, const char*) {
        auto& s = *static_cast<Seen*>(userData);
        vrel_NatsBridge* bridge = s.bridge.load();
        if (event == vrel_NatsBridge_Disconnected && bridge != nullptr) {
            // Called before the mutex is taken, so the lock is never held during a call into the
            // bridge.
            const int result = vrel_NatsBridge_stop(bridge, 0, nullptr);
            const std::lock_guard lock(s.mutex);
            s.stopResult = result;
            s.changed.notify_all();
        }
        // One throw comes while the bridge is running and one while it is being stopped.
        // Disconnected does not throw, because that event has to hand over stop's result.
        if (event == vrel_NatsBridge_Connected || event == vrel_NatsBridge_Stopped) {
            throw std::runtime_error("thrown by the status callback");
        }
    };
    vrel_NatsBridge_Config config;
    vrel_NatsBridge_defaultConfig(&config);
    const std::string url = cluster.url(0);
    const char* urls[] = {url.c_str()};
    const char* prefixes[] = {"s"};
    config.urls = urls;
    config.urlCount = 1;
    config.exportPrefixes = prefixes;
    config.exportPrefixCount = 1;
    config.statusCallback = onStatus;
    config.statusUserData = &seen;
    vrel_NatsBridge* bridge = nullptr;
    char error[256] = "";
    ASSERT_EQ(vrel_NatsBridge_start(&config, &bridge, error, sizeof error), vrel_NatsBridge_Ret_Success) << error;
    // Stored after start has returned. The callback may already have run by then, which is why it
    // checks for null.
    seen.bridge.store(bridge);
    vrel_NatsBridge_Counters counters{};
    counters.size = sizeof counters;
    const auto until = Clock::now() + 20s;
    // Ends on a connection, on a failed read or after 20 s. The assertion below tells these apart.
    while (Clock::now() < until && vrel_NatsBridge_readCounters(bridge, &counters) == vrel_NatsBridge_Ret_Success &&
           counters.connected == 0) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(counters.connected, 1u);
    cluster.kill(0);
    std::unique_lock lock(seen.mutex);
    // The predicate also covers a callback that finished before the wait began, whose notification
    // would otherwise be missed.
    ASSERT_TRUE(seen.changed.wait_for(lock, 20s, [&] { return seen.stopResult != -1; })) << "no Disconnected event";
    // Asserted: a stop that went through has freed the bridge.
    ASSERT_EQ(seen.stopResult, vrel_NatsBridge_Ret_Refused);
    // Released before the calls below, since a further Disconnected event would need the mutex in
    // the callback.
    lock.unlock();
    // A refused stop must leave the bridge usable: it still answers and has counted the one loss.
    EXPECT_EQ(vrel_NatsBridge_readCounters(bridge, &counters), vrel_NatsBridge_Ret_Success);
    EXPECT_EQ(counters.disconnects, 1u);
    // Cleared first, so that a Disconnected event arriving during the real stop does not call stop
    // on a bridge that is going away.
    seen.bridge.store(nullptr);
    // From the test's own thread the stop goes through. If the Stopped event's exception got out,
    // it would end the process here.
    EXPECT_EQ(vrel_NatsBridge_stop(bridge, 0, nullptr), vrel_NatsBridge_Ret_Success);
}
