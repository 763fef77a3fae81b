// tmb_nats_bench: the NATS bridge against a plain libnats publisher and
// subscriber doing the same work on the same 3-node cluster (started here,
// on 127.0.0.1 and free ports), in one run, in both modes.
//
//   local -> bridge -> node 1 -> node 2 -> bridge -> local, across two processes
//   publisher -> node 1 -> node 2 -> subscriber (plain libnats), across two processes
//
// Core: both sides publish to one subject with SendAsap, the receiver
// subscribes to it. JetStream: both sides publish asynchronously with a
// Nats-Msg-Id into a stream of 3 replicas of their own; the bridge pulls
// from its durable consumer, the plain receiver takes a durable push
// consumer's deliveries; both acknowledge each message. The payload is data1,
// a zero byte, data2 on both. Every message is counted at the far end. The
// delivery thread's cost per exported message is measured apart, in this
// process, as its processor time with the bridge's subscriber minus without.
//
//   tmb_nats_bench [--quick] [--json FILE]
//   tmb_nats_bench --role ROLE ...     (a process of the run itself)
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BridgeRun.h"
#include "Harness.h"
#include "TarnwellMessageBroker.hpp"
#include "TarnwellNatsBridge.h"
#include "helpers/NatsCluster.h"

namespace {

using namespace std::chrono_literals;
using tmbbench::nowNanoseconds;
using tmbbench::say;
using tmbbench::waitForCommand;

const std::string data2Text = "21.5-celsius-abc";
// Each mode, and each side, in a namespace of its own: a stream captures
// every subject below its namespace.
const char* const coreNamespace = "tmbcore";
const char* const bridgeJsNamespace = "tmbjs";
const char* const bridgeStream = "TMBBENCH";
const char* const plainJsNamespace = "plainjs";
const char* const plainStream = "PLAINBENCH";
constexpr int replicas = 3;

struct Options : tmbbench::RunFlags {
    std::vector<std::string> urls;  // the first preferred
    bool jetStream = false;
};

std::vector<std::string> split(const std::string& list) {
    std::vector<std::string> out;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

void check(natsStatus status, const char* what) {
    if (status != NATS_OK) tmbbench::fail(std::string(what) + ": " + natsStatus_GetText(status));
}

// --- the bridge's side ---------------------------------------------------------

// Set by the status callback once the bridge can carry messages: connected
// (core), or with its stream and consumer ready (JetStream).
struct Readiness {
    bool jetStream = false;
    // Written by the bridge's thread, read by the waiting one: release/acquire.
    std::atomic<bool> ready{false};
};

void onStatus(void* user, vrel_NatsBridge_Event event, const char* text) {
    auto* readiness = static_cast<Readiness*>(user);
    if (event != vrel_NatsBridge_Connected) return;
    if (!readiness->jetStream || std::string_view(text).rfind("JetStream ready", 0) == 0) {
        readiness->ready.store(true, std::memory_order_release);
    }
}

// A started bridge that carries "bench" out (exporting) or in; it stops
// when the last owner lets go.
std::shared_ptr<vrel_NatsBridge> startBridge(const Options& o, bool exporting) {
    auto readiness = std::make_shared<Readiness>();
    readiness->jetStream = o.jetStream;
    std::vector<const char*> urls;
    for (const std::string& url : o.urls) urls.push_back(url.c_str());
    const char* const prefixes[] = {"bench"};
    vrel_NatsBridge_Config c;
    vrel_NatsBridge_defaultConfig(&c);
    c.urls = urls.data();
    c.urlCount = urls.size();
    c.mode = o.jetStream ? vrel_NatsBridge_JetStream : vrel_NatsBridge_Core;
    c.subjectNamespace = o.jetStream ? bridgeJsNamespace : coreNamespace;
    c.streamName = bridgeStream;
    c.streamReplicas = replicas;
    if (exporting) {
        c.exportPrefixes = prefixes;
        c.exportPrefixCount = 1;
    } else {
        c.importPrefixes = prefixes;
        c.importPrefixCount = 1;
    }
    // Nothing dropped: the run fails unless every message arrives.
    const auto room = static_cast<std::uint32_t>(o.count + 1000);
    c.queueMaxMessages = room;
    c.queueMaxBytes = 1u << 30;
    c.importMaxPending = room;
    c.pendingMessages = room;
    c.reconnectBufferBytes = 1u << 30;
    c.statusCallback = &onStatus;
    c.statusUserData = readiness.get();
    vrel_NatsBridge* bridge = nullptr;
    char error[512] = "";
    if (vrel_NatsBridge_start(&c, &bridge, error, sizeof error) != vrel_NatsBridge_Ret_Success) {
        tmbbench::fail(std::string("bridge did not start: ") + error);
    }
    // The status callback's data lives until the bridge has stopped.
    std::shared_ptr<vrel_NatsBridge> owned(bridge,
                                           [readiness](vrel_NatsBridge* b) { vrel_NatsBridge_stop(b, 5000, nullptr); });
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!readiness->ready.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() > limit) tmbbench::fail("bridge not ready in 30 s");
        std::this_thread::sleep_for(1ms);
    }
    return owned;
}

int bridgeReceiver(const Options& o) {
    tarnwell::Session session;
    tmbbench::Arrivals arrivals;
    tarnwell::Subscriber counter(
        [&](std::string_view, std::string_view stamp, std::string_view) { arrivals.arrive(stamp); });
    counter.subscribe("bench");
    const auto bridge = startBridge(o, false);
    say("READY");
    arrivals.report(o.count);
    waitForCommand();
    return 0;
}

int bridgeSender(const Options& o) {
    tarnwell::Session session;
    const auto bridge = startBridge(o, true);
    say("READY");
    waitForCommand();
    const std::int64_t first = nowNanoseconds();
    tmbbench::paced(o.count, o.rate, [](long) {
        tarnwell::publish("bench/x", std::to_string(nowNanoseconds()).c_str(), data2Text.c_str());
    });
    say("SENT first=" + std::to_string(first));
    waitForCommand();
    return 0;
}

// --- the plain libnats pair ------------------------------------------------------

// A connection as the bridge makes it: every node, the first preferred, SendAsap.
natsConnection* connect(const Options& o) {
    std::vector<const char*> urls;
    for (const std::string& url : o.urls) urls.push_back(url.c_str());
    natsOptions* options = nullptr;
    check(natsOptions_Create(&options), "options");
    check(natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size())), "servers");
    check(natsOptions_SetNoRandomize(options, true), "no randomize");
    check(natsOptions_SetSendAsap(options, true), "send asap");
    check(natsOptions_SetMaxPendingMsgs(options, static_cast<int>(o.count + 1000)), "pending");
    natsConnection* connection = nullptr;
    check(natsConnection_Connect(&connection, options), "connect");
    natsOptions_Destroy(options);
    return connection;
}

void closeAll(natsConnection* connection, jsCtx* js = nullptr) {
    jsCtx_Destroy(js);
    natsConnection_Destroy(connection);
    nats_Close();
}

// The same work as the bridge's receiving side: split data1 from data2.
void arrive(tmbbench::Arrivals& arrivals, natsMsg* message) {
    const std::string_view payload(natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message)));
    arrivals.arrive(payload.substr(0, payload.find('\0')));
}

int plainReceiver(const Options& o) {
    tmbbench::Arrivals arrivals;
    natsConnection* connection = connect(o);
    if (!o.jetStream) {
        natsSubscription* subscription = nullptr;
        check(natsConnection_Subscribe(
                  &subscription, connection, (std::string(coreNamespace) + ".bench.x").c_str(),
                  [](natsConnection*, natsSubscription*, natsMsg* message, void* self) {
                      arrive(*static_cast<tmbbench::Arrivals*>(self), message);
                      natsMsg_Destroy(message);
                  },
                  &arrivals),
              "subscribe");
        check(natsConnection_Flush(connection), "flush");
        std::this_thread::sleep_for(200ms);  // the interest has reached every node by then
        say("READY");
        arrivals.report(o.count);
        waitForCommand();
        natsSubscription_Destroy(subscription);
        closeAll(connection);
        return 0;
    }
    jsCtx* js = nullptr;
    check(natsConnection_JetStream(&js, connection, nullptr), "JetStream");
    const std::string subjects = std::string(plainJsNamespace) + ".>";
    jsStreamInfo* info = nullptr;
    if (js_GetStreamInfo(&info, js, plainStream, nullptr, nullptr) != NATS_OK) {
        const char* list[] = {subjects.c_str()};
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = plainStream;
        config.Subjects = list;
        config.SubjectsLen = 1;
        config.Storage = js_FileStorage;
        config.Replicas = replicas;
        config.Duplicates = std::chrono::nanoseconds(120s).count();
        config.MaxBytes = std::int64_t{1} << 30;
        config.Discard = js_DiscardOld;
        check(js_AddStream(&info, js, &config, nullptr, nullptr), "add stream");
    }
    jsStreamInfo_Destroy(info);
    // A push consumer, acknowledged after each arrival. Not a pull consumer
    // with natsSubscription_Fetch: libnats 3.4.1's Fetch writes past its
    // array when more than half a batch of late deliveries (answers to pulls
    // it gave up on) waits in the subscription, which corrupted this
    // process's heap on a loaded machine.
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.ManualAck = true;
    options.Config.AckPolicy = js_AckExplicit;
    options.Config.DeliverPolicy = js_DeliverNew;
    options.Config.MaxAckPending = 1024;
    const std::string durable = "plain" + std::to_string(nowNanoseconds());
    options.Config.Durable = durable.c_str();
    natsSubscription* subscription = nullptr;
    check(js_Subscribe(
              &subscription, js, subjects.c_str(),
              [](natsConnection*, natsSubscription*, natsMsg* message, void* self) {
                  arrive(*static_cast<tmbbench::Arrivals*>(self), message);
                  natsMsg_Ack(message, nullptr);
                  natsMsg_Destroy(message);
              },
              &arrivals, nullptr, &options, nullptr),
          "subscribe");
    say("READY");
    arrivals.report(o.count);
    waitForCommand();
    natsSubscription_Destroy(subscription);
    closeAll(connection, js);
    return 0;
}

int plainSender(const Options& o) {
    natsConnection* connection = connect(o);
    jsCtx* js = nullptr;
    if (o.jetStream) {
        jsOptions options;
        jsOptions_Init(&options);
        options.PublishAsync.MaxPending = 4096;  // as many in flight as the bridge keeps
        check(natsConnection_JetStream(&js, connection, &options), "JetStream");
    }
    say("READY");
    waitForCommand();
    const std::string coreSubject = std::string(coreNamespace) + ".bench.x";
    const std::string jsSubject = std::string(plainJsNamespace) + ".bench.x";
    const std::string origin = "plain" + std::to_string(nowNanoseconds());
    const std::int64_t first = nowNanoseconds();
    std::string payload;
    tmbbench::paced(o.count, o.rate, [&](long i) {
        payload = std::to_string(nowNanoseconds());
        payload += '\0';
        payload += data2Text;
        if (!o.jetStream) {
            check(natsConnection_Publish(connection, coreSubject.c_str(), payload.data(),
                                         static_cast<int>(payload.size())),
                  "publish");
            return;
        }
        natsMsg* message = nullptr;
        check(natsMsg_Create(&message, jsSubject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size())),
              "message");
        check(natsMsgHeader_Set(message, "Nats-Msg-Id", (origin + "-" + std::to_string(i)).c_str()), "header");
        check(js_PublishMsgAsync(js, &message, nullptr), "publish");
    });
    say("SENT first=" + std::to_string(first));
    if (js != nullptr) {
        jsPubOptions wait;
        jsPubOptions_Init(&wait);
        wait.MaxWait = 30000;
        js_PublishAsyncComplete(js, &wait);
    } else {
        natsConnection_Flush(connection);
    }
    waitForCommand();
    closeAll(connection, js);
    return 0;
}

// --- the run ---------------------------------------------------------------------

std::string self;  // this program's path

// Sender on node 0, receiver on node 1; each lists every node.
tmbbench::Pair runPair(const natstest::NatsCluster& cluster, const std::string& kind, bool jetStream, long count,
                       double rate) {
    const auto args = [&](const std::string& role) {
        return std::vector<std::string>{self,
                                        "--role",
                                        kind + "-" + role,
                                        "--urls",
                                        join(cluster.urls(role == "sender" ? 0 : 1)),
                                        "--mode",
                                        jetStream ? "jetstream" : "core",
                                        "--count",
                                        std::to_string(count),
                                        "--rate",
                                        std::to_string(rate)};
    };
    return tmbbench::runPair(args, kind + (jetStream ? " JetStream" : " core"), count);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    o.json = "bench-nats-results.json";
    tmbbench::readFlags(argc, argv, o, [&](const std::string& flag, const std::function<std::string()>& value) {
        if (flag == "--urls")
            o.urls = split(value());
        else if (flag == "--mode")
            o.jetStream = value() == "jetstream";
    });
    const bool quick = o.quick;
    if (const auto played = tmbbench::playRole(o, bridgeReceiver, bridgeSender, plainReceiver, plainSender)) {
        return *played;
    }

    self = argv[0];
    const long coreMessages = quick ? 20'000 : 200'000;
    const long jetStreamMessages = quick ? 5'000 : 50'000;
    const long latencyMessages = quick ? 400 : 3000;
    const double latencyRate = 2000;
    const int repetitions = quick ? 1 : 5;
    natstest::NatsCluster cluster;
    std::fprintf(stderr,
                 "NATS bridge vs a plain libnats pair on a 3-node cluster on 127.0.0.1 (sender on node 1, receiver on "
                 "node 2): core %ld, JetStream %ld messages, %d repetition(s)%s\n",
                 coreMessages, jetStreamMessages, repetitions, quick ? " (quick)" : "");
    std::vector<tmbbench::Workload> workloads;
    for (const bool js : {false, true}) {
        const std::string m = js ? "_jetstream" : "_core";
        const long n = js ? jetStreamMessages : coreMessages;
        tmbbench::addPairWorkloads(workloads, m, n, latencyMessages, latencyRate,
                                   [&, js](const std::string& kind, long count, double rate) {
                                       return runPair(cluster, kind, js, count, rate);
                                   });
    }
    for (const bool js : {false, true}) {
        workloads.push_back({std::string("export_cost_on_delivery_thread") + (js ? "_jetstream" : "_core"),
                             "ns/message",
                             false,
                             {{"bridge", [&, js] {
                                   return tmbbench::exportCostNanoseconds(coreMessages, [&]() -> std::shared_ptr<void> {
                                       Options local;
                                       local.urls = cluster.urls(0);
                                       local.jetStream = js;
                                       local.count = coreMessages;
                                       return startBridge(local, true);
                                   });
                               }}}});
    }
    tmbbench::finish(tmbbench::runAll(workloads, repetitions), latencyRate, coreMessages, repetitions, o.json);
    return 0;
}
