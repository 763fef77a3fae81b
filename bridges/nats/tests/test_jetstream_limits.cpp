// JetStream's limits seen from host processes on a 3-node cluster of the
// test's own: what becomes of a process's durable consumer when it stops,
// is killed, or comes back; and a stream at its limits, whose refusals are
// counted and reported instead of sent again for ever. The consumers and
// the stream are looked at through the JetStream API from a plain libnats
// connection of the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "TarnwellMessageBroker.hpp"
#include "TarnwellNatsBridge.hpp"
#include "helpers/HostReplies.h"
#include "helpers/NatsCluster.h"
#include "helpers/Process.h"

namespace {

using namespace std::chrono_literals;
using bridgetest::Process;
using natstest::NatsCluster;
using Clock = std::chrono::steady_clock;

constexpr auto patience = 45000ms;

// A host that died must fail the test, not end it by SIGPIPE.
const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// One nats_bridge_host process in JetStream mode, spoken to line by line;
// `durable` "-" lets the bridge make the consumer's name.
class Host {
public:
    Host(const NatsCluster& cluster, int preferred, const std::string& durable, const std::string& stream,
         int forgetSeconds, const std::string& subjectNamespace = "tl")
        : process(arguments(cluster, preferred, durable, stream, forgetSeconds, subjectNamespace)) {
        EXPECT_TRUE(process.waitForLine("STARTED", patience));
    }

    static std::vector<std::string> arguments(const NatsCluster& cluster, int preferred, const std::string& durable,
                                              const std::string& stream, int forgetSeconds,
                                              const std::string& subjectNamespace) {
        std::string urls;
        for (const std::string& url : cluster.urls(preferred)) urls += (urls.empty() ? "" : ",") + url;
        return {TMB_NATS_BRIDGE_HOST,
                "--urls",
                urls,
                "--namespace",
                subjectNamespace,
                "--jetstream",
                durable,
                "--stream",
                stream,
                "--forget",
                std::to_string(forgetSeconds),
                "--export",
                "t",
                "--import",
                "t",
                "--record",
                "t"};
    }

    std::string ask(const std::string& command, const std::string& answer) {
        process.writeLine(command);
        const auto line = process.waitForLine(answer, patience + 5s);
        EXPECT_TRUE(line.has_value()) << command;
        return line.value_or("");
    }
    // Connected, and the stream and this process's consumer are ready.
    void waitReady() {
        EXPECT_EQ(ask("connected 40000", "CONNECTED"), "CONNECTED");
        const Clock::time_point deadline = Clock::now() + patience;
        while (Clock::now() < deadline) {
            for (const std::string& e : events()) {
                if (e.find("JetStream ready") != std::string::npos) return;
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "JetStream never ready";
    }
    void publish(const std::string& topic, int count, const std::string& prefix) {
        process.writeLine("publish " + topic + " " + std::to_string(count) + " " + prefix + " 0");
        ask("", "PUBLISHED");
    }
    std::size_t waitFor(std::size_t count, int ms = 20000) {
        const std::string line = ask("wait " + std::to_string(count) + " " + std::to_string(ms), "RECEIVED");
        return line.size() > 9 ? std::stoul(line.substr(9)) : 0;
    }
    std::vector<std::string> lines(const std::string& command, std::size_t skip) {
        process.writeLine(command);
        std::vector<std::string> out;
        while (const auto line = process.readLine(patience)) {
            if (*line == "END") break;
            out.push_back(line->substr(skip));
        }
        return out;
    }
    // data1 of every message received, in order.
    std::vector<std::string> received() {
        std::vector<std::string> data;
        for (const std::string& m : lines("dump", 8)) {
            const std::size_t first = m.find('|');
            data.push_back(m.substr(first + 1, m.find('|', first + 1) - first - 1));
        }
        return data;
    }
    std::vector<std::string> events() { return lines("events", 6); }
    std::map<std::string, std::uint64_t> counters(const std::string& command = "counters") {
        return natstest::countersIn(ask(command, command == "stop" ? "STOPPED" : "COUNTERS"));
    }
    void kill() {
        process.signal(SIGKILL);
        EXPECT_TRUE(process.wait(10s).has_value());
    }
    void signal(int number) { process.signal(number); }

private:
    Process process;
};

// The test's own look at JetStream: a plain libnats connection.
class Observer {
public:
    explicit Observer(const NatsCluster& cluster) {
        EXPECT_EQ(natsConnection_ConnectTo(&connection, cluster.url(0).c_str()), NATS_OK);
        jsOptions options;
        jsOptions_Init(&options);
        options.Wait = 30000;  // a request in an election waits; 5 s ran out under load
        EXPECT_EQ(natsConnection_JetStream(&js, connection, &options), NATS_OK);
    }
    ~Observer() {
        jsCtx_Destroy(js);
        natsConnection_Destroy(connection);
    }
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    // The names of the stream's consumers ($JS.API.CONSUMER.NAMES); empty
    // when it cannot be asked (retried a few times: an election).
    std::set<std::string> consumers(const std::string& stream) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            jsConsumerNamesList* list = nullptr;
            const natsStatus status = js_ConsumerNames(&list, js, stream.c_str(), nullptr, nullptr);
            if (status == NATS_OK || status == NATS_NOT_FOUND) {
                std::set<std::string> names;
                for (int i = 0; list != nullptr && i < list->Count; ++i) names.insert(list->List[i]);
                if (list != nullptr) jsConsumerNamesList_Destroy(list);
                return names;
            }
            std::this_thread::sleep_for(250ms);
        }
        ADD_FAILURE() << "the consumers of " << stream << " could not be listed";
        return {};
    }

    // Makes a stream on "<subjectNamespace>.>" holding at most `maxMessages`.
    void makeStream(const std::string& name, const std::string& subjectNamespace, std::int64_t maxMessages,
                    jsDiscardPolicy discard) {
        const std::string all = subjectNamespace + ".>";
        const char* subjects[] = {all.c_str()};
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = name.c_str();
        config.Subjects = subjects;
        config.SubjectsLen = 1;
        config.Storage = js_FileStorage;
        config.Replicas = 3;
        config.MaxMsgs = maxMessages;
        config.Discard = discard;
        natsStatus status = NATS_ERR;
        for (int attempt = 0; attempt < 40 && status != NATS_OK; ++attempt) {
            jsStreamInfo* info = nullptr;
            status = js_AddStream(&info, js, &config, nullptr, nullptr);
            if (info != nullptr) jsStreamInfo_Destroy(info);
            if (status != NATS_OK) std::this_thread::sleep_for(250ms);
        }
        ASSERT_EQ(status, NATS_OK) << nats_GetLastError(nullptr);
    }

    // Publishes `count` plain messages (no headers, as any client would) on `subject`.
    void publish(const std::string& subject, int count) {
        for (int i = 0; i < count; ++i) {
            const std::string data = std::to_string(i);
            ASSERT_EQ(
                js_Publish(nullptr, js, subject.c_str(), data.data(), static_cast<int>(data.size()), nullptr, nullptr),
                NATS_OK)
                << nats_GetLastError(nullptr);
        }
    }

    std::uint64_t messages(const std::string& stream) {
        jsStreamInfo* info = nullptr;
        std::uint64_t count = 0;
        if (js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) == NATS_OK) count = info->State.Msgs;
        if (info != nullptr) jsStreamInfo_Destroy(info);
        return count;
    }

private:
    natsConnection* connection = nullptr;
    jsCtx* js = nullptr;
};

std::vector<std::string> madeUp(const std::set<std::string>& names) {
    std::vector<std::string> out;
    for (const std::string& n : names) {
        if (n.rfind("tarnwell-", 0) == 0) out.push_back(n);
    }
    return out;
}

std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

std::vector<std::string> startingWith(const std::vector<std::string>& all, const std::string& prefix) {
    std::vector<std::string> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [&](const std::string& d) { return d.rfind(prefix, 0) == 0; });
    return out;
}

}  // namespace

// A random consumer name cannot be resumed: a clean stop removes it, and
// one whose process was killed is removed by the servers once idle for
// forgetConsumerAfterSeconds. A named one is kept: its process, killed and
// back within that time, gets what was published meanwhile, once, in order.
TEST(JetStreamLimits, RandomConsumersGoAtStopOrWhenIdleNamedOnesResume) {
    NatsCluster cluster;
    Observer observer(cluster);
    constexpr int forget = 3;
    const std::string stream = "TMBC";
    Host sender(cluster, 0, "-", stream, forget);
    Host stopped(cluster, 1, "-", stream, forget);
    Host killed(cluster, 2, "-", stream, forget);
    auto keeper = std::make_unique<Host>(cluster, 1, "keeper", stream, forget);
    for (Host* h : {&sender, &stopped, &killed, keeper.get()}) h->waitReady();
    const std::set<std::string> before = observer.consumers(stream);
    ASSERT_EQ(madeUp(before).size(), 3u) << "one made-up name per process";
    ASSERT_EQ(before.count("keeper"), 1u);

    sender.publish("t/a", 50, "A");
    ASSERT_EQ(keeper->waitFor(50), 50u);
    ASSERT_EQ(stopped.waitFor(50), 50u);
    std::this_thread::sleep_for(500ms);  // the acknowledgements reach the servers

    // A clean stop: the made-up consumer is gone when stop returns.
    const auto lastCounters = stopped.counters("stop");
    EXPECT_EQ(lastCounters.at("imported"), 50u);
    const std::set<std::string> afterStop = observer.consumers(stream);
    EXPECT_EQ(madeUp(afterStop).size(), 2u) << "the stopped process's consumer removed";
    EXPECT_EQ(afterStop.count("keeper"), 1u);

    // Killed: both consumers stay for now.
    const Clock::time_point killedAt = Clock::now();
    killed.kill();
    keeper->kill();
    const std::set<std::string> afterKill = observer.consumers(stream);
    EXPECT_EQ(madeUp(afterKill).size(), 2u);
    EXPECT_EQ(afterKill.count("keeper"), 1u);

    // Published while the keeper is away; it is back well within the threshold.
    sender.publish("t/b", 100, "B");
    keeper = std::make_unique<Host>(cluster, 2, "keeper", stream, forget);
    keeper->waitReady();
    const auto backAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killedAt);
    EXPECT_GE(keeper->waitFor(100), 100u);
    std::this_thread::sleep_for(1s);  // anything twice would come now
    const std::vector<std::string> back = keeper->received();
    const std::vector<std::string> meanwhile = startingWith(back, "B");
    EXPECT_EQ(meanwhile, numbered("B", 100)) << "once each, in order";
    EXPECT_TRUE(startingWith(back, "A").empty()) << "acknowledged before the kill: not again";

    // The killed process's made-up consumer goes once idle for `forget` seconds.
    Clock::time_point removedAt{};
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(forget) + 30s;
    while (Clock::now() < giveUp) {
        const std::set<std::string> now = observer.consumers(stream);
        if (madeUp(now).size() == 1 && now.count("keeper") == 1) {
            removedAt = Clock::now();
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_NE(removedAt, Clock::time_point{}) << "the killed process's consumer was never removed";
    const auto removedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(removedAt - killedAt);
    EXPECT_GE(removedAfter, std::chrono::seconds(forget) - 500ms) << "not before the threshold";
    EXPECT_EQ(observer.consumers(stream).count("keeper"), 1u) << "fetched from again: kept";

    const auto keeperCounters = keeper->counters("stop");
    EXPECT_EQ(keeperCounters.at("imported"), 100u);
    EXPECT_EQ(observer.consumers(stream).count("keeper"), 1u) << "a named consumer stays after a clean stop";
    sender.counters("stop");
    EXPECT_TRUE(madeUp(observer.consumers(stream)).empty());
    std::printf(
        "jetstream consumers: made-up one removed at stop; the killed process's removed %lld ms after the kill "
        "(threshold %d s); the named one's process back %lld ms after the kill got %zu messages, %zu of them of "
        "the 100 published meanwhile\n",
        static_cast<long long>(removedAfter.count()), forget, static_cast<long long>(backAfter.count()), back.size(),
        meanwhile.size());
}

// A host stalled (SIGSTOP) for longer than forgetConsumerAfterSeconds: the
// servers remove its consumer; once it runs again its bridge finds the
// consumer gone, says so, makes it again from where it was, and gets what
// was published meanwhile, once, in order.
TEST(JetStreamLimits, AStalledHostWhoseConsumerWasRemovedGetsItBackAndMissesNothing) {
    NatsCluster cluster;
    Observer observer(cluster);
    const std::string stream = "TMBS";
    Host sender(cluster, 0, "-", stream, 60);
    Host stalled(cluster, 1, "stalled", stream, 1);
    sender.waitReady();
    stalled.waitReady();
    sender.publish("t/a", 20, "A");
    ASSERT_EQ(stalled.waitFor(20), 20u);
    stalled.signal(SIGSTOP);
    const Clock::time_point stoppedAt = Clock::now();
    while (observer.consumers(stream).count("stalled") == 1 && Clock::now() - stoppedAt < 20s) {
        std::this_thread::sleep_for(200ms);
    }
    const auto removedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stoppedAt);
    EXPECT_EQ(observer.consumers(stream).count("stalled"), 0u) << "the servers kept an idle consumer";
    sender.publish("t/b", 30, "B");
    stalled.signal(SIGCONT);
    EXPECT_GE(stalled.waitFor(50), 50u);
    std::this_thread::sleep_for(1s);  // anything twice would come now
    const std::vector<std::string> meanwhile = startingWith(stalled.received(), "B");
    EXPECT_EQ(meanwhile, numbered("B", 30)) << "once each, in order";
    bool toldGone = false;
    for (const std::string& e : stalled.events()) toldGone = toldGone || e.find("gone") != std::string::npos;
    EXPECT_TRUE(toldGone) << "a NotReady event for the lost consumer";
    EXPECT_EQ(observer.consumers(stream).count("stalled"), 1u) << "made again";
    const auto last = stalled.counters("stop");
    EXPECT_EQ(last.at("imported"), 50u);
    EXPECT_EQ(last.at("lostInStream"), 0u);
    std::printf(
        "jetstream stalled host (threshold 1 s): its consumer removed %lld ms after SIGSTOP; after SIGCONT "
        "it got %zu of the 30 published meanwhile\n",
        static_cast<long long>(removedAfter.count()), meanwhile.size());
}

// A stream at its limits: with the discard policy "new" the servers refuse
// the publishes beyond them, which are counted, reported once and not sent
// again (stop does not wait for them); with "old" every publish is stored
// and the stream drops its oldest, which no publisher can see.
TEST(JetStreamLimits, PublishesTheStreamRefusesAreCountedAndReportedNotSentAgain) {
    NatsCluster cluster;
    Observer observer(cluster);
    constexpr std::int64_t limit = 20;
    constexpr int count = 50;
    const struct {
        const char* stream;
        const char* subjectNamespace;
        jsDiscardPolicy discard;
        std::uint64_t stored, refused;
    } cases[] = {
        {"TMBNEW", "tln", js_DiscardNew, limit, count - limit},
        {"TMBOLD", "tlo", js_DiscardOld, count, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stream);
        observer.makeStream(c.stream, c.subjectNamespace, limit, c.discard);
        Host host(cluster, 0, "-", c.stream, 60, c.subjectNamespace);
        host.waitReady();
        host.publish("t/x", count, "X");
        const Clock::time_point deadline = Clock::now() + 20s;
        auto now = host.counters();
        while (now.at("exported") + now.at("refusedByStream") < static_cast<std::uint64_t>(count) &&
               Clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            now = host.counters();
        }
        std::this_thread::sleep_for(1500ms);  // a re-send would show now, and the report is due
        now = host.counters();
        EXPECT_EQ(now.at("exported"), c.stored);
        EXPECT_EQ(now.at("refusedByStream"), c.refused);
        EXPECT_EQ(now.at("resent"), 0u) << "a refusal is not sent again";
        // Each report: "<n> publish(es) refused by stream <name> (<total> so far), not sent again: <why>".
        std::vector<std::string> reports;
        std::uint64_t reportedRefusals = 0;
        for (const std::string& e : host.events()) {
            std::istringstream words(e);
            long long at = 0;
            int event = -1;
            std::uint64_t refusals = 0;
            words >> at >> event >> refusals;
            if (event != vrel_NatsBridge_StreamRefused) continue;
            reports.push_back(e.substr(e.find(' ', e.find(' ') + 1) + 1));
            reportedRefusals += refusals;
        }
        EXPECT_EQ(reportedRefusals, c.refused) << "every refusal reported";
        EXPECT_LE(reports.size(), 2u) << "refused within a moment: reported at most once a second";
        for (const std::string& report : reports) {
            EXPECT_NE(report.find("refused by stream " + std::string(c.stream)), std::string::npos) << report;
            EXPECT_NE(report.find("maximum messages exceeded"), std::string::npos) << report;
        }
        const Clock::time_point stopAt = Clock::now();
        const auto last = host.counters("stop");
        EXPECT_LT(Clock::now() - stopAt, 2500ms) << "nothing left to wait for";
        EXPECT_EQ(last.at("droppedAtStop"), 0u);
        EXPECT_EQ(observer.messages(c.stream), static_cast<std::uint64_t>(limit));
        std::printf("jetstream stream at its limit (%lld messages, discard %s): %llu stored, %llu refused%s%s\n",
                    static_cast<long long>(limit), c.discard == js_DiscardNew ? "new" : "old",
                    static_cast<unsigned long long>(last.at("exported")),
                    static_cast<unsigned long long>(last.at("refusedByStream")), reports.empty() ? "" : "; ",
                    reports.empty() ? "" : reports[0].c_str());
    }
}

// Two JetStream bridges of one process on one stream, importing different
// prefixes, each without a durableName: each has a consumer of its own
// (one shared consumer would hand each message to one of them only, and
// the other's filter would drop it), and leaves out what it does not
// import without calling it unmappable. A third that only exports has no
// consumer at all. One durableName for two bridges of the process on one
// stream is refused.
TEST(JetStreamLimits, TwoBridgesOfOneProcessOnOneStreamHaveAConsumerEach) {
    NatsCluster cluster;
    Observer observer(cluster);
    tarnwell::Session session;
    std::atomic<int> ready{0};
    const auto onStatus = [](void* userData, vrel_NatsBridge_Event event, const char* text) {
        if (event == vrel_NatsBridge_Connected && std::string(text).rfind("JetStream ready", 0) == 0) {
            static_cast<std::atomic<int>*>(userData)->fetch_add(1);
        }
    };
    const auto configFor = [&](const std::string& imports, const std::string& exports) {
        tarnwell::NatsBridgeConfig config;
        config.urls = cluster.urls(0);
        config.jetStream = true;
        config.subjectNamespace = "tw";
        config.streamName = "TMBTWO";
        if (!imports.empty()) config.importPrefixes = {imports};
        if (!exports.empty()) config.exportPrefixes = {exports};
        config.statusCallback = onStatus;
        config.statusUserData = &ready;
        return config;
    };
    std::atomic<int> underA{0};
    std::atomic<int> underB{0};
    tarnwell::Subscriber counter([&](std::string_view topic, std::string_view, std::string_view) {
        (topic.rfind("a/", 0) == 0 ? underA : underB).fetch_add(1);
    });
    counter.subscribe("a");
    counter.subscribe("b");
    tarnwell::NatsBridge first(configFor("a", ""));
    tarnwell::NatsBridge second(configFor("b", ""));
    tarnwell::NatsBridge exporter(configFor("", "c"));
    const Clock::time_point readyBy = Clock::now() + patience;
    while (ready.load() < 3 && Clock::now() < readyBy) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(ready.load(), 3);
    EXPECT_EQ(madeUp(observer.consumers("TMBTWO")).size(), 2u) << "a consumer each, none for the exporter";

    constexpr int count = 200;
    constexpr int exported = 10;
    for (int i = 0; i < exported; ++i) tarnwell::publish("c/x", std::to_string(i), "");
    const vrel_NatsBridge_Counters e = exporter.stop(5000);
    EXPECT_EQ(e.exported, static_cast<std::uint64_t>(exported)) << "exports without a consumer";
    observer.publish("tw.a.x", count);
    observer.publish("tw.b.x", count);
    const Clock::time_point deadline = Clock::now() + 20s;
    while ((underA.load() < count || underB.load() < count) && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(500ms);  // anything more would come now
    EXPECT_EQ(underA.load(), count);
    EXPECT_EQ(underB.load(), count);
    const vrel_NatsBridge_Counters a = first.stop(2000);
    const vrel_NatsBridge_Counters b = second.stop(2000);
    EXPECT_EQ(a.imported, static_cast<std::uint64_t>(count));
    EXPECT_EQ(b.imported, static_cast<std::uint64_t>(count));
    EXPECT_EQ(a.unmappableIn + b.unmappableIn, 0u) << "what the other imports is left out, not unmappable";
    EXPECT_TRUE(madeUp(observer.consumers("TMBTWO")).empty()) << "both removed at stop";

    // One durable name for two bridges of the process on one stream is refused, until the first stops.
    tarnwell::NatsBridgeConfig named = configFor("a", "");
    named.durableName = "same";
    named.statusCallback = nullptr;
    std::string refusal;
    {
        tarnwell::NatsBridge holder(named);
        named.importPrefixes = {"b"};
        try {
            tarnwell::NatsBridge second(named);
        } catch (const tarnwell::NatsBridgeError& e) {
            EXPECT_EQ(e.result(), vrel_NatsBridge_Ret_Refused);
            refusal = e.what();
        }
    }
    EXPECT_NE(refusal.find("durable name \"same\""), std::string::npos) << refusal;
    EXPECT_NO_THROW(tarnwell::NatsBridge again(named)) << "given back at stop";
    std::printf("two bridges of one process on one stream: %d and %d of %d each\n", underA.load(), underB.load(),
                count);
}
