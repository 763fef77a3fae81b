// The NATS bridge as real hosts treat it: a process that ends with a
// bridge running, exits from a callback or another thread, forks, stops
// from a callback, or terminates its local broker first. Each shape runs in
// a helper process of its own (helpers/nats_host_shapes.cpp) against a
// cluster of the test's own; the test echoes what the helper exports back
// to it and reads its lines and exit status. Under the sanitizer presets a
// report ends the helper with a failing status and shows in its output.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nats/nats.h>

#include "TarnwellMessageBroker.hpp"
#include "TarnwellNatsBridge.h"
#include "helpers/Eventually.h"
#include "helpers/NatsCluster.h"
#include "helpers/Process.h"

namespace {

using namespace std::chrono_literals;
using bridgetest::Process;
using natstest::NatsCluster;

const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Sends every message a bridge exported (it carries the origin header) back
// under "<namespace>.s.echo", without the header, so the helper imports it.
class Echo {
public:
    Echo(const std::string& url, const std::string& subjectNamespace) : echoSubject(subjectNamespace + ".s.echo") {
        natsOptions* options = nullptr;
        natsOptions_Create(&options);
        natsOptions_SetURL(options, url.c_str());
        natsOptions_SetNoEcho(options, true);
        EXPECT_EQ(natsConnection_Connect(&connection, options), NATS_OK);
        natsOptions_Destroy(options);
        const std::string all = subjectNamespace + ".s.>";
        EXPECT_EQ(natsConnection_Subscribe(&subscription, connection, all.c_str(), &Echo::onMessage, this), NATS_OK);
        natsConnection_Flush(connection);
    }
    ~Echo() {
        natsSubscription_Unsubscribe(subscription);
        natsSubscription_Destroy(subscription);
        natsConnection_Destroy(connection);
    }
    Echo(const Echo&) = delete;
    Echo& operator=(const Echo&) = delete;

private:
    static void onMessage(natsConnection* connection, natsSubscription*, natsMsg* message, void* closure) {
        auto& echo = *static_cast<Echo*>(closure);
        // A bridge's message: its origin in the reply subject (core) or the header (JetStream).
        const char* reply = natsMsg_GetReply(message);
        const char* origin = nullptr;
        if ((reply != nullptr && std::string_view(reply).rfind("_TARNWELL.ORIGIN.", 0) == 0) ||
            natsMsgHeader_Get(message, "Tarnwell-Origin", &origin) == NATS_OK) {
            natsConnection_Publish(connection, echo.echoSubject.c_str(), natsMsg_GetData(message),
                                   natsMsg_GetDataLength(message));
        }
        natsMsg_Destroy(message);
    }

    const std::string echoSubject;
    natsConnection* connection = nullptr;
    natsSubscription* subscription = nullptr;
};

struct Outcome {
    std::optional<int> status;  // the exit status, nothing when it had to be killed
    std::string output;         // standard output and error
    bool has(const std::string& text) const { return output.find(text) != std::string::npos; }
};

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Runs one shape; `killFirstNode` ends node 0 (the helper's preferred one)
// once the helper is connected, so that libnats reconnects on its thread.
Outcome runShape(const std::string& shape, bool killFirstNode = false, bool jetStream = false) {
    NatsCluster cluster(NatsCluster::Options{3, jetStream, 0});
    const std::string subjectNamespace = "shape";
    const Echo echo(cluster.url(1), subjectNamespace);
    std::string urls;
    for (const std::string& url : cluster.urls(0)) urls += (urls.empty() ? "" : ",") + url;
    const std::string file = cluster.folder() + "/" + shape + ".out";
    Outcome outcome;
    {
        std::vector<std::string> args{TMB_NATS_HOST_SHAPES, shape, urls, subjectNamespace};
        if (jetStream) args.emplace_back("jetstream");
        Process helper(args, file);
        if (killFirstNode) {
            EXPECT_TRUE(bridgetest::eventually([&] { return readAll(file).find("ECHOED") != std::string::npos; }))
                << readAll(file);
            cluster.kill(0);
        }
        outcome.status = helper.wait(60s);
    }
    outcome.output = readAll(file);
    if (std::getenv("TMB_SHAPES_VERBOSE") != nullptr)
        std::printf("[%s] status %d\n%s", shape.c_str(), outcome.status.value_or(-1), outcome.output.c_str());
    return outcome;
}

bool clean(const Outcome& outcome) {
    return !outcome.has("Sanitizer") && !outcome.has("runtime error") && !outcome.has("terminate called");
}

TEST(HostShapes, ProcessEndsWithABridgeRunningAndNoStop) {
    for (const std::string shape : {"return", "exit", "exit-in-subscriber", "exit-in-thread"}) {
        SCOPED_TRACE(shape);
        const Outcome outcome = runShape(shape);
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_TRUE(outcome.has("ECHOED")) << outcome.output;
        EXPECT_TRUE(clean(outcome)) << outcome.output;
    }
}

// The same in JetStream mode, where publishes wait for acknowledgements on
// libnats's threads and a fetch thread runs.
TEST(HostShapes, ProcessEndsWithAJetStreamBridgeRunningAndNoStop) {
    for (const std::string shape : {"return", "exit-in-thread"}) {
        SCOPED_TRACE(shape);
        const Outcome outcome = runShape(shape, false, true);
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_TRUE(outcome.has("ECHOED")) << outcome.output;
        EXPECT_TRUE(clean(outcome)) << outcome.output;
    }
}

TEST(HostShapes, ProcessExitsFromTheStatusCallbackOnLibnatsThread) {
    const Outcome outcome = runShape("exit-in-status", true);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_TRUE(clean(outcome)) << outcome.output;
}

}  // namespace

// Stop where a host may try it. From a local subscriber callback stop is
// refused at once (documented); from the status callback (on libnats's
// connection thread, and on the stopping thread at the Stopped event) it
// must be refused at once too, not hang nor free the bridge under the stop
// in hand; the bridge then stops normally from the host's thread.
TEST(HostShapes, StopFromCallbacksIsRefusedAtOnceAndTheHostStopsLater) {
    struct Case {
        const char* shape;
        bool killFirstNode;
        const char* refusedWhere;
    };
    for (const Case& c : {Case{"stop-in-subscriber", false, "subscriber"}, Case{"stop-in-status", true, "status"},
                          Case{"stop-in-stopped", false, "stopped-event"}}) {
        SCOPED_TRACE(c.shape);
        const Outcome outcome = runShape(c.shape, c.killFirstNode);
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_TRUE(clean(outcome)) << outcome.output;
        // "RESULT <where> 1 <ms>": refused, within a second.
        const std::string refused = std::string("RESULT ") + c.refusedWhere + " 1 ";
        const std::size_t at = outcome.output.find(refused);
        EXPECT_NE(at, std::string::npos) << outcome.output;
        if (at != std::string::npos) {
            EXPECT_LT(std::stol(outcome.output.substr(at + refused.size())), 1000);
        }
        EXPECT_TRUE(outcome.has("RESULT main 0 ")) << outcome.output;
    }
}

// The local broker terminated (and made again) under a running bridge,
// against the documented order: stop still returns, nothing crashes.
TEST(HostShapes, LocalBrokerTerminatedOrReplacedUnderARunningBridge) {
    for (const std::string shape : {"terminate-core", "reinit-core"}) {
        SCOPED_TRACE(shape);
        const Outcome outcome = runShape(shape);
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_TRUE(clean(outcome)) << outcome.output;
        EXPECT_TRUE(outcome.has("RESULT after-")) << outcome.output;
    }
}

// A fork with a bridge running: the child ends with exit() (static
// destructors and atexit handlers run in it), after stop and readCounters
// (refused there: the copy does not run) in the second case; the parent's
// connection must go on carrying both ways. LeakSanitizer is off for the
// helper: in the child it counts what the parent's threads hold as leaked.
TEST(HostShapes, ForkedChildEndsAndTheParentsBridgeGoesOn) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string saved = asan != nullptr ? asan : "";
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    for (const std::string shape : {"fork", "fork-stop"}) {
        SCOPED_TRACE(shape);
        const Outcome outcome = runShape(shape);
        if (shape == "fork-stop") {
            EXPECT_TRUE(outcome.has("RESULT child 1 ")) << outcome.output;
            EXPECT_TRUE(outcome.has("RESULT child-counters 1")) << outcome.output;
        }
        EXPECT_EQ(outcome.status, 0) << outcome.output;
        EXPECT_TRUE(clean(outcome)) << outcome.output;
        EXPECT_TRUE(outcome.has("CHILD 0")) << outcome.output;
        EXPECT_TRUE(outcome.has("PARENT ECHOED")) << outcome.output;
        EXPECT_TRUE(outcome.has("RESULT parent 0 ")) << outcome.output;
    }
    if (asan != nullptr) {
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
}

// Credentials in the urls ("user:password@", "token@") reach libnats, and
// never a text the bridge gives out: the start's error, a refusal that
// names the path, the status events' texts.
struct Texts {
    std::mutex mutex;
    std::vector<std::string> all;  // guarded by mutex
    static void record(void* self, vrel_NatsBridge_Event, const char* text) {
        auto& texts = *static_cast<Texts*>(self);
        const std::lock_guard lock(texts.mutex);
        texts.all.emplace_back(text);
    }
    bool contains(const std::string& word) {
        const std::lock_guard lock(mutex);
        return std::any_of(all.begin(), all.end(), [&](const std::string& t) { return t.find(word) != t.npos; });
    }
    std::string joined() {
        const std::lock_guard lock(mutex);
        std::string out;
        for (const std::string& t : all) out += t + "\n";
        return out;
    }
};

TEST(HostShapes, CredentialsInUrlsNeverShowInErrorsOrStatusTexts) {
    NatsCluster cluster(NatsCluster::Options{3, false, 0});
    const tarnwell::Session session;
    const std::string port = std::to_string(cluster.clientPort(0));
    const std::string secret = "s3cretW0rd";
    for (const std::string& url :
         {"nats://user:" + secret + "@127.0.0.1:" + port, "nats://" + secret + "@127.0.0.1:" + port}) {
        SCOPED_TRACE(url);
        Texts texts;
        const std::vector<std::string> urls{url, cluster.url(1)};
        const char* urlList[] = {urls[0].c_str(), urls[1].c_str()};
        const char* prefixes[] = {"c"};
        vrel_NatsBridge_Config config;
        vrel_NatsBridge_defaultConfig(&config);
        config.urls = urlList;
        config.urlCount = 2;
        config.subjectNamespace = "cred";
        config.exportPrefixes = prefixes;
        config.exportPrefixCount = 1;
        config.statusCallback = &Texts::record;
        config.statusUserData = &texts;
        vrel_NatsBridge* bridge = nullptr;
        char error[512] = "";
        ASSERT_EQ(vrel_NatsBridge_start(&config, &bridge, error, sizeof error), vrel_NatsBridge_Ret_Success) << error;
        EXPECT_TRUE(bridgetest::eventually([&] { return texts.contains("127.0.0.1"); })) << texts.joined();
        // The same path again: refused, naming the path.
        vrel_NatsBridge* second = nullptr;
        EXPECT_EQ(vrel_NatsBridge_start(&config, &second, error, sizeof error), vrel_NatsBridge_Ret_Refused);
        EXPECT_EQ(std::string(error).find(secret), std::string::npos) << error;
        EXPECT_NE(std::string(error).find("127.0.0.1"), std::string::npos) << error;
        // A reconnection to the same url after its node went.
        cluster.kill(0);
        EXPECT_TRUE(bridgetest::eventually([&] { return texts.contains("reconnected"); })) << texts.joined();
        cluster.restart(0);
        EXPECT_EQ(vrel_NatsBridge_stop(bridge, 500, nullptr), vrel_NatsBridge_Ret_Success);
        EXPECT_FALSE(texts.contains(secret)) << texts.joined();
        // A url that is refused: its text names it without the secret.
        const std::string broken = "nats://user:" + secret + "@127.0.0.1";
        const char* brokenList[] = {broken.c_str()};
        config.urls = brokenList;
        config.urlCount = 1;
        EXPECT_EQ(vrel_NatsBridge_start(&config, &second, error, sizeof error), vrel_NatsBridge_Ret_Refused);
        EXPECT_EQ(std::string(error).find(secret), std::string::npos) << error;
    }
}

// Bridges of one process on one cluster: the same path (namespace and an
// overlapping prefix) is refused whichever node each prefers, since every
// message under both would travel twice; what differs is allowed.
TEST(HostShapes, TwoBridgesOnOneClusterTheSamePathIsRefusedInAnyUrlOrder) {
    NatsCluster cluster(NatsCluster::Options{3, false, 0});
    const tarnwell::Session session;
    struct Bridge {
        std::vector<std::string> urls;
        std::string subjectNamespace;
        std::string exportPrefix;
        vrel_NatsBridge_Ret start(vrel_NatsBridge** made, char* error, std::size_t size) const {
            std::vector<const char*> list;
            for (const std::string& url : urls) list.push_back(url.c_str());
            const char* prefixes[] = {exportPrefix.c_str()};
            vrel_NatsBridge_Config config;
            vrel_NatsBridge_defaultConfig(&config);
            config.urls = list.data();
            config.urlCount = list.size();
            config.subjectNamespace = subjectNamespace.c_str();
            config.exportPrefixes = prefixes;
            config.exportPrefixCount = 1;
            return vrel_NatsBridge_start(&config, made, error, size);
        }
    };
    const Bridge first{cluster.urls(0), "two", "t"};
    struct Case {
        Bridge second;
        vrel_NatsBridge_Ret expected;
    };
    const std::vector<Case> cases{
        {{cluster.urls(0), "two", "t"}, vrel_NatsBridge_Ret_Refused},
        {{cluster.urls(1), "two", "t/below"}, vrel_NatsBridge_Ret_Refused},
        {{cluster.urls(2), "two", ""}, vrel_NatsBridge_Ret_Refused},
        {{{cluster.url(2), cluster.url(0), cluster.url(1), cluster.url(0)}, "two", "t"}, vrel_NatsBridge_Ret_Refused},
        {{cluster.urls(1), "other", "t"}, vrel_NatsBridge_Ret_Success},
        {{cluster.urls(1), "two", "u"}, vrel_NatsBridge_Ret_Success},
    };
    vrel_NatsBridge* running = nullptr;
    char error[512] = "";
    ASSERT_EQ(first.start(&running, error, sizeof error), vrel_NatsBridge_Ret_Success) << error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second.urls.front() + " " + c.second.subjectNamespace + " " + c.second.exportPrefix);
        vrel_NatsBridge* second = nullptr;
        EXPECT_EQ(c.second.start(&second, error, sizeof error), c.expected) << error;
        if (second != nullptr) {
            EXPECT_EQ(vrel_NatsBridge_stop(second, 0, nullptr), vrel_NatsBridge_Ret_Success);
        }
    }
    EXPECT_EQ(vrel_NatsBridge_stop(running, 0, nullptr), vrel_NatsBridge_Ret_Success);
}

// Many host threads at once, each starting its own bridge, reading its
// counters while the others start and stop, and stopping it; rounds so that
// the process's shared parts are made and destroyed again meanwhile.
TEST(HostShapes, ManyThreadsStartReadAndStopBridgesAtOnce) {
    NatsCluster cluster(NatsCluster::Options{3, false, 0});
    const tarnwell::Session session;
    constexpr int threads = 8;
    constexpr int rounds = 5;
    std::atomic<int> failures{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < threads; ++t) {
        hosts.emplace_back([&, t] {
            const std::string prefix = "m" + std::to_string(t);
            const std::vector<std::string> urls = cluster.urls(t % 3);
            const char* list[] = {urls[0].c_str(), urls[1].c_str(), urls[2].c_str()};
            const char* prefixes[] = {prefix.c_str()};
            vrel_NatsBridge_Config config;
            vrel_NatsBridge_defaultConfig(&config);
            config.urls = list;
            config.urlCount = 3;
            config.subjectNamespace = "many";
            config.exportPrefixes = prefixes;
            config.exportPrefixCount = 1;
            config.importPrefixes = prefixes;
            config.importPrefixCount = 1;
            for (int r = 0; r < rounds; ++r) {
                vrel_NatsBridge* bridge = nullptr;
                char error[256] = "";
                if (vrel_NatsBridge_start(&config, &bridge, error, sizeof error) != vrel_NatsBridge_Ret_Success) {
                    ++failures;
                    continue;
                }
                vrel_NatsBridge_Counters counters{};
                counters.size = sizeof counters;
                for (int i = 0; i < 50; ++i) {
                    vrel_MessageBroker_publish((prefix + "/x").c_str(), "d", "");
                    if (vrel_NatsBridge_readCounters(bridge, &counters) != vrel_NatsBridge_Ret_Success) ++failures;
                }
                if (vrel_NatsBridge_stop(bridge, 100, &counters) != vrel_NatsBridge_Ret_Success) ++failures;
            }
        });
    }
    for (std::thread& host : hosts) host.join();
    EXPECT_EQ(failures.load(), 0);
}

// JetStream under a running bridge: what an operator or a foreign client
// does to the stream and the consumer. The bridge must come back to
// carrying both ways by itself.
class Foreign {
public:
    explicit Foreign(const std::string& url) {
        EXPECT_EQ(natsConnection_ConnectTo(&connection, url.c_str()), NATS_OK);
        // A stream made just after the cluster came up waits for the
        // servers' meta leader: 5 s (libnats's default) ran out under load.
        jsOptions options;
        jsOptions_Init(&options);
        options.Wait = 30000;
        EXPECT_EQ(natsConnection_JetStream(&js, connection, &options), NATS_OK);
    }
    ~Foreign() {
        jsCtx_Destroy(js);
        natsConnection_Destroy(connection);
    }
    Foreign(const Foreign&) = delete;
    Foreign& operator=(const Foreign&) = delete;
    natsStatus publish(const std::string& subject, const std::string& payload) {
        return natsConnection_Publish(connection, subject.c_str(), payload.data(), static_cast<int>(payload.size()));
    }
    natsStatus addStream(jsStreamConfig& config) {
        jsStreamInfo* info = nullptr;
        const natsStatus status = js_AddStream(&info, js, &config, nullptr, nullptr);
        if (info != nullptr) jsStreamInfo_Destroy(info);
        return status;
    }
    natsStatus deleteStream(const std::string& stream) { return js_DeleteStream(js, stream.c_str(), nullptr, nullptr); }
    natsStatus deleteConsumer(const std::string& stream, const std::string& consumer) {
        return js_DeleteConsumer(js, stream.c_str(), consumer.c_str(), nullptr, nullptr);
    }

private:
    natsConnection* connection = nullptr;
    jsCtx* js = nullptr;
};

struct Received {
    std::mutex mutex;
    std::vector<std::string> data;  // guarded by mutex
    static void record(void* self, const char*, const char* data1, const char*) {
        auto& received = *static_cast<Received*>(self);
        const std::lock_guard lock(received.mutex);
        received.data.emplace_back(data1);
    }
    bool has(const std::string& data1) {
        const std::lock_guard lock(mutex);
        return std::find(data.begin(), data.end(), data1) != data.end();
    }
};

TEST(HostShapes, JetStreamStreamOrConsumerDeletedUnderARunningBridgeComesBack) {
    NatsCluster cluster;
    const tarnwell::Session session;
    Foreign foreign(cluster.url(1));
    for (const std::string what : {"consumer", "stream"}) {
        SCOPED_TRACE(what);
        const std::string subjectNamespace = "jd" + what;
        const std::string stream = "JD" + what;
        const std::string durable = "jd-" + what;
        Received received;
        vrel_MessageBroker_Subscriber local{};
        ASSERT_EQ(vrel_MessageBroker_createSubscriber(&local, &Received::record, &received),
                  vrel_MessageBroker_Ret_Success);
        vrel_MessageBroker_subscribe(&local, "j/in");
        const std::vector<std::string> urls = cluster.urls(0);
        const char* list[] = {urls[0].c_str(), urls[1].c_str(), urls[2].c_str()};
        const char* out[] = {"j/out"};
        const char* in[] = {"j/in"};
        vrel_NatsBridge_Config config;
        vrel_NatsBridge_defaultConfig(&config);
        config.urls = list;
        config.urlCount = 3;
        config.mode = vrel_NatsBridge_JetStream;
        config.subjectNamespace = subjectNamespace.c_str();
        config.streamName = stream.c_str();
        config.durableName = durable.c_str();
        config.exportPrefixes = out;
        config.exportPrefixCount = 1;
        config.importPrefixes = in;
        config.importPrefixCount = 1;
        Texts texts;
        config.statusCallback = &Texts::record;
        config.statusUserData = &texts;
        vrel_NatsBridge* bridge = nullptr;
        char error[256] = "";
        ASSERT_EQ(vrel_NatsBridge_start(&config, &bridge, error, sizeof error), vrel_NatsBridge_Ret_Success) << error;
        vrel_NatsBridge_Counters counters{};
        counters.size = sizeof counters;
        const auto exported = [&] {
            vrel_NatsBridge_readCounters(bridge, &counters);
            return counters.exported;
        };
        // Both ways, before and after: a foreign publish into the stream's
        // subjects is imported, a local one stored, each tried until it is.
        const auto carries = [&](const std::string& round) {
            const std::uint64_t before = exported();
            int tries = 0;
            return bridgetest::eventually(
                [&] {
                    const std::string data = round + std::to_string(tries++ / 40);
                    if (tries % 40 == 1) {
                        foreign.publish(subjectNamespace + ".j.in", data + std::string(1, '\0') + "x");
                        vrel_MessageBroker_publish("j/out", "o", "");
                    }
                    return received.has(data) && exported() > before;
                },
                30s);
        };
        EXPECT_TRUE(carries("before"));
        if (what == "stream") {
            EXPECT_EQ(foreign.deleteStream(stream), NATS_OK);
        } else {
            EXPECT_EQ(foreign.deleteConsumer(stream, durable), NATS_OK);
            // Stored while the consumer is gone: the new one starts after
            // the last message the old one gave, so this one comes too.
            foreign.publish(subjectNamespace + ".j.in", std::string("gap") + '\0' + "x");
        }
        EXPECT_TRUE(carries("after")) << "exported " << counters.exported << " resent " << counters.resent
                                      << " droppedDisconnected " << counters.droppedDisconnected;
        if (what == "consumer") {
            EXPECT_TRUE(received.has("gap"));
        }
        EXPECT_EQ(vrel_NatsBridge_stop(bridge, 500, nullptr), vrel_NatsBridge_Ret_Success);
        vrel_MessageBroker_destroySubscriber(&local);
    }
}

// A stream a foreign client made before the bridge started, that takes
// nothing the bridge sends: its subjects are others, or it is full and
// discards new messages. The bridge counts every message once however it
// ends (stored, refused by the stream, refused at the re-send buffer, left
// at stop), and re-sends what finds no stream (other subjects) with a
// growing pause, not at once again and again.
TEST(HostShapes, JetStreamForeignStreamThatRefusesEveryMessage) {
    NatsCluster cluster;
    const tarnwell::Session session;
    Foreign foreign(cluster.url(1));
    struct Case {
        std::string name;
        std::string subjects;
        std::int64_t maxBytes;
        const char* notReady;  // in a status text once JetStream has answered
    };
    for (const Case& c : {Case{"wrong", "other.>", -1, "JetStream"}, Case{"full", "full.>", 4096, "JetStream"}}) {
        SCOPED_TRACE(c.name);
        const std::string stream = "JF" + c.name;
        const char* subjects[] = {c.subjects.c_str()};
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = stream.c_str();
        config.Subjects = subjects;
        config.SubjectsLen = 1;
        config.MaxBytes = c.maxBytes;
        config.Discard = js_DiscardNew;
        config.Storage = js_FileStorage;
        ASSERT_EQ(foreign.addStream(config), NATS_OK);
        Texts texts;
        const std::vector<std::string> urls = cluster.urls(0);
        const char* list[] = {urls[0].c_str(), urls[1].c_str(), urls[2].c_str()};
        const char* out[] = {"f"};
        const std::string subjectNamespace = c.name == "full" ? "full" : "wrongns";
        vrel_NatsBridge_Config bridgeConfig;
        vrel_NatsBridge_defaultConfig(&bridgeConfig);
        bridgeConfig.urls = list;
        bridgeConfig.urlCount = 3;
        bridgeConfig.mode = vrel_NatsBridge_JetStream;
        bridgeConfig.subjectNamespace = subjectNamespace.c_str();
        bridgeConfig.streamName = stream.c_str();
        bridgeConfig.exportPrefixes = out;
        bridgeConfig.exportPrefixCount = 1;
        bridgeConfig.resendCapacity = 100;
        bridgeConfig.statusCallback = &Texts::record;
        bridgeConfig.statusUserData = &texts;
        vrel_NatsBridge* bridge = nullptr;
        char error[256] = "";
        ASSERT_EQ(vrel_NatsBridge_start(&bridgeConfig, &bridge, error, sizeof error), vrel_NatsBridge_Ret_Success);
        EXPECT_TRUE(bridgetest::eventually([&] { return texts.contains(c.notReady); })) << texts.joined();
        constexpr int published = 200;
        const std::string payload(500, 'b');
        for (int i = 0; i < published; ++i) {
            vrel_MessageBroker_publish(("f/" + std::to_string(i)).c_str(), payload.c_str(), "");
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(5s);
        vrel_NatsBridge_Counters counters{};
        counters.size = sizeof counters;
        ASSERT_EQ(vrel_NatsBridge_stop(bridge, 500, &counters), vrel_NatsBridge_Ret_Success);
        EXPECT_EQ(counters.exported + counters.droppedDisconnected + counters.droppedAtStop + counters.refusedByStream,
                  std::uint64_t{published})
            << "exported " << counters.exported << " droppedDisconnected " << counters.droppedDisconnected
            << " droppedAtStop " << counters.droppedAtStop << " refusedByStream " << counters.refusedByStream;
        // About 6 s of re-sending at most 100 held messages: without a
        // growing pause every one of them goes again every ~100 ms.
        EXPECT_LT(counters.resent, 3000u);
    }
}

// A "server" of the test's own on loopback that speaks broken protocol:
// each connection it accepts gets `script` (a broken INFO, a huge line,
// bytes one at a time, nothing), then is held open until the end.
class GarbageServer {
public:
    enum class Script { brokenInfo, hugeLine, slowBytes, silent, errorLine };
    explicit GarbageServer(Script script) : script(script) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(listener, 16), 0);
        socklen_t size = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        worker = std::thread([this] { serve(); });
    }
    ~GarbageServer() {
        ending = true;
        worker.join();
        for (int peer : peers) close(peer);
        close(listener);
    }
    GarbageServer(const GarbageServer&) = delete;
    GarbageServer& operator=(const GarbageServer&) = delete;
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port); }

private:
    void serve() {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (!ending && std::chrono::steady_clock::now() < until) {
            pollfd ready{listener, POLLIN, 0};
            if (poll(&ready, 1, 20) == 1) {
                const int peer = accept(listener, nullptr, nullptr);
                if (peer >= 0) {
                    peers.push_back(peer);
                    speak(peer);
                }
            }
        }
    }
    void speak(int peer) {
        const auto send = [&](const std::string& bytes) {
            return ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        };
        switch (script) {
            case Script::brokenInfo:
                send("INFO {\"server_id\":\"x\",\"max_payload\":-5,\"connect_urls\":[\"\\u0000\",\"nats://:0\"]\r\n");
                break;
            case Script::hugeLine:
                send("INFO {\"server_id\":\"" + std::string(4 << 20, 'x'));
                break;
            case Script::slowBytes:
                for (const char byte : std::string("INFO {\"server_id\":\"slow\"}\r\n")) {
                    if (ending) break;
                    send(std::string(1, byte));
                    std::this_thread::sleep_for(300ms);
                }
                break;
            case Script::silent:
                break;
            case Script::errorLine:
                send("-ERR 'Authorization Violation'\r\n");
                break;
        }
    }

    const Script script;
    int listener = -1;
    int port = 0;
    std::thread worker;
    std::atomic<bool> ending{false};
    std::vector<int> peers;  // the worker's until it is joined
};

// The garbage first in the list, a real node second: the start returns in
// bounded time, the bridge connects to the real node, carries, and stops
// in bounded time; nothing crashes.
TEST(HostShapes, AServerThatSpeaksGarbageIsLeftForAGoodNode) {
    NatsCluster cluster(NatsCluster::Options{1, false, 0});
    const tarnwell::Session session;
    using Script = GarbageServer::Script;
    for (const Script script :
         {Script::brokenInfo, Script::hugeLine, Script::slowBytes, Script::silent, Script::errorLine}) {
        SCOPED_TRACE(static_cast<int>(script));
        GarbageServer garbage(script);
        Texts texts;
        const std::string bad = garbage.url();
        const std::string good = cluster.url(0);
        const char* list[] = {bad.c_str(), good.c_str()};
        const char* out[] = {"g"};
        vrel_NatsBridge_Config config;
        vrel_NatsBridge_defaultConfig(&config);
        config.urls = list;
        config.urlCount = 2;
        config.subjectNamespace = "garbage";
        config.exportPrefixes = out;
        config.exportPrefixCount = 1;
        config.statusCallback = &Texts::record;
        config.statusUserData = &texts;
        vrel_NatsBridge* bridge = nullptr;
        char error[256] = "";
        const auto before = std::chrono::steady_clock::now();
        const vrel_NatsBridge_Ret started = vrel_NatsBridge_start(&config, &bridge, error, sizeof error);
        const auto startMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
        ASSERT_EQ(started, vrel_NatsBridge_Ret_Success) << error;
        EXPECT_LT(startMs, 10000);
        EXPECT_TRUE(bridgetest::eventually([&] { return texts.contains(good); }, 30s)) << texts.joined();
        const auto stopping = std::chrono::steady_clock::now();
        EXPECT_EQ(vrel_NatsBridge_stop(bridge, 200, nullptr), vrel_NatsBridge_Ret_Success);
        const auto stopMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopping).count();
        EXPECT_LT(stopMs, 10000);
    }
}

// The library loaded and unloaded at run time, with every bridge stopped
// before dlclose: rounds in a host that does not link libnats itself, so
// libnats goes and comes with the library.
TEST(HostShapes, LibraryLoadedAndUnloadedAtRunTimeBetweenBridges) {
    NatsCluster cluster(NatsCluster::Options{1, false, 0});
    const std::string file = cluster.folder() + "/dlopen.out";
    Process host({TMB_NATS_DLOPEN_HOST, TMB_NATS_BRIDGE_LIBRARY, cluster.url(0), "3"}, file);
    EXPECT_EQ(host.wait(60s), 0) << readAll(file);
    const std::string output = readAll(file);
    EXPECT_NE(output.find("ROUND 2 exported 1"), std::string::npos) << output;
    EXPECT_TRUE(clean(Outcome{0, output})) << output;
}

// Names that libnats writes into protocol lines as they are: a client name
// with a quote breaks the CONNECT line's JSON, one with a line break sends
// a protocol line of the host's choosing (a PUB the server then parsed);
// stream and durable names go into subjects. Each is refused at start.
TEST(HostShapes, NamesThatWouldBreakOrInjectProtocolLinesAreRefused) {
    const tarnwell::Session session;
    const char* urls[] = {"nats://127.0.0.1:1"};
    const char* prefixes[] = {"h"};
    struct Case {
        const char* clientName;
        const char* streamName;
        const char* durableName;
        const char* refusal;  // a word of the text, null: accepted
    };
    const std::vector<Case> cases{
        {"plant 7 bridge", "TARNWELL", nullptr, nullptr},
        {"a\"b", "TARNWELL", nullptr, "clientName"},
        {"a\\b", "TARNWELL", nullptr, "clientName"},
        {"x\"}\r\nPUB injected 2\r\nhi\r\n", "TARNWELL", nullptr, "clientName"},
        {"caf\xc3\xa9", "TARNWELL", nullptr, "clientName"},
        {"ok", "S\r\nPUB injected 2", nullptr, "stream name"},
        {"ok", "S/T", nullptr, "stream name"},
        {"ok", "S", "d\nPUB x 1", "durable name"},
        {"ok", "S", "d\"", "durable name"},
        {"ok", "S", "durable-1", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusal != nullptr ? c.refusal : "accepted");
        vrel_NatsBridge_Config config;
        vrel_NatsBridge_defaultConfig(&config);
        config.urls = urls;
        config.urlCount = 1;
        config.subjectNamespace = "hostile";
        config.exportPrefixes = prefixes;
        config.exportPrefixCount = 1;
        config.clientName = c.clientName;
        config.mode = vrel_NatsBridge_JetStream;
        config.streamName = c.streamName;
        config.durableName = c.durableName;
        vrel_NatsBridge* bridge = nullptr;
        char error[256] = "";
        const vrel_NatsBridge_Ret result = vrel_NatsBridge_start(&config, &bridge, error, sizeof error);
        if (c.refusal == nullptr) {
            EXPECT_EQ(result, vrel_NatsBridge_Ret_Success) << error;
        } else {
            EXPECT_EQ(result, vrel_NatsBridge_Ret_Refused);
            EXPECT_NE(std::string(error).find(c.refusal), std::string::npos) << error;
        }
        if (bridge != nullptr) {
            EXPECT_EQ(vrel_NatsBridge_stop(bridge, 0, nullptr), vrel_NatsBridge_Ret_Success);
        }
    }
}

// Urls that start a bridge which can never connect are refused at start:
// a list in one entry, whitespace in the host, no host, a port out of
// range. Well-formed ones start, and connect where a server listens.
TEST(HostShapes, UrlsThatCouldNeverConnectAreRefusedAtStart) {
    NatsCluster cluster(NatsCluster::Options{1, false, 0});
    const tarnwell::Session session;
    const std::string port = std::to_string(cluster.clientPort(0));
    const std::string good = "nats://127.0.0.1:" + port;
    struct Case {
        std::string url;
        bool accepted;
        bool connects;
    };
    const std::vector<Case> cases{
        {good, true, true},
        {"nats://:@127.0.0.1:" + port, true, true},
        {"nats://[::1]:" + port, true, false},
        {good + "," + good, false, false},
        {"nats://127.0.0.1 :" + port, false, false},
        {"nats://127.0.0.1:99999", false, false},
        {"nats://127.0.0.1:0", false, false},
        {"nats://:" + port, false, false},
        {"nats://user@:" + port, false, false},
        {" " + good, false, false},
        {good + "/path", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Texts texts;
        const char* urls[] = {c.url.c_str()};
        const char* prefixes[] = {"u"};
        vrel_NatsBridge_Config config;
        vrel_NatsBridge_defaultConfig(&config);
        config.urls = urls;
        config.urlCount = 1;
        config.subjectNamespace = "url";
        config.exportPrefixes = prefixes;
        config.exportPrefixCount = 1;
        config.statusCallback = &Texts::record;
        config.statusUserData = &texts;
        vrel_NatsBridge* bridge = nullptr;
        char error[256] = "";
        const vrel_NatsBridge_Ret result = vrel_NatsBridge_start(&config, &bridge, error, sizeof error);
        EXPECT_EQ(result, c.accepted ? vrel_NatsBridge_Ret_Success : vrel_NatsBridge_Ret_Refused) << error;
        if (c.connects) {
            EXPECT_TRUE(bridgetest::eventually([&] { return texts.contains("connected to"); })) << texts.joined();
        }
        if (bridge != nullptr) {
            EXPECT_EQ(vrel_NatsBridge_stop(bridge, 0, nullptr), vrel_NatsBridge_Ret_Success);
        }
    }
}

// A cluster that is down at start, comes up, dies and comes back: the
// bridge connects, reconnects and carries both ways each time it is up.
TEST(HostShapes, ClusterDownAtStartUpDiesAndComesBack) {
    NatsCluster cluster(NatsCluster::Options{1, false, 0});
    const tarnwell::Session session;
    const std::string subjectNamespace = "life";
    const Echo echo(cluster.url(0), subjectNamespace);
    cluster.kill(0);
    Texts texts;
    Received received;
    vrel_MessageBroker_Subscriber local{};
    ASSERT_EQ(vrel_MessageBroker_createSubscriber(&local, &Received::record, &received),
              vrel_MessageBroker_Ret_Success);
    vrel_MessageBroker_subscribe(&local, "s/echo");
    const std::string url = cluster.url(0);
    const char* urls[] = {url.c_str()};
    const char* prefixes[] = {"s"};
    vrel_NatsBridge_Config config;
    vrel_NatsBridge_defaultConfig(&config);
    config.urls = urls;
    config.urlCount = 1;
    config.subjectNamespace = subjectNamespace.c_str();
    config.exportPrefixes = prefixes;
    config.exportPrefixCount = 1;
    config.importPrefixes = prefixes;
    config.importPrefixCount = 1;
    config.statusCallback = &Texts::record;
    config.statusUserData = &texts;
    vrel_NatsBridge* bridge = nullptr;
    char error[256] = "";
    ASSERT_EQ(vrel_NatsBridge_start(&config, &bridge, error, sizeof error), vrel_NatsBridge_Ret_Success) << error;
    // Until the echo of a message sent now comes back (the echo's own
    // connection comes back on its own schedule).
    const auto carries = [&](const std::string& round) {
        int tries = 0;
        return bridgetest::eventually(
            [&] {
                if (tries++ % 100 == 0)
                    vrel_MessageBroker_publish("s/out", (round + std::to_string(tries / 100)).c_str(), "");
                for (int i = 0; i <= tries / 100; ++i) {
                    if (received.has(round + std::to_string(i))) return true;
                }
                return false;
            },
            40s);
    };
    for (const std::string round : {"first", "second", "third"}) {
        SCOPED_TRACE(round);
        cluster.restart(0);
        EXPECT_TRUE(carries(round)) << texts.joined();
        if (round != "third") cluster.kill(0);
    }
    EXPECT_TRUE(texts.contains("connected to")) << texts.joined();
    EXPECT_TRUE(texts.contains("reconnected to")) << texts.joined();
    EXPECT_EQ(vrel_NatsBridge_stop(bridge, 200, nullptr), vrel_NatsBridge_Ret_Success);
    vrel_MessageBroker_destroySubscriber(&local);
}
