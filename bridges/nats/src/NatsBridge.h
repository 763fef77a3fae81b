// One running NATS bridge.
//
// Out: a local subscriber on the export prefixes runs on the local
// delivery thread, leaves out what any bridge of the process imported
// (ImportRegistry.h), maps the topic to its subject and hands the message
// to the bounded export queue; it never waits for the network. The
// bridge's thread ("Tarnwell/NATS") takes it from there: a core publish,
// or an asynchronous JetStream publish with its re-sends.
//
// In: core messages arrive on libnats's subscription threads; JetStream
// messages on the bridge's fetch thread ("Tarnwell/NATSin"), acknowledged
// after the hand-over. Either way the subject is decoded, the origin mark
// compared with this process's, and the message published into the local
// broker through the import registry, which records it first.
//
// Lifetimes: at stop the local subscriber goes first (no export callback
// runs after), then the threads, then the JetStream link, then the
// connection (no libnats callback runs after), then the rest.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "EchoFilter.h"
#include "ExportQueue.h"
#include "ImportRegistry.h"
#include "JetStreamLink.h"
#include "LocalSubscriber.h"
#include "Membership.h"
#include "NatsConnection.h"
#include "NatsSettings.h"
#include "StatusCallback.h"
#include "SubjectMapping.h"
#include "Tallies.h"
#include "TarnwellMessageBroker.h"
#include "TarnwellNatsBridge.h"
#include "WakePipe.h"

namespace vrel::NatsBridge {

// Every 64-bit tally of vrel_NatsBridge_Counters in the structure's order,
// but `queued` (the export queue's size when read). X(name) for each.
// clang-format off
#define TMB_NATS_COUNTERS(X) \
    X(exported) X(imported) X(droppedQueueFull) X(droppedDisconnected) X(droppedAtStop) X(droppedIncoming) \
    X(slowConsumerDrops) X(unmappableOut) X(unmappableIn) X(echoesSuppressed) X(ownTrafficIgnored) X(disconnects) \
    X(reconnects) X(resent) X(duplicatesDropped)
// clang-format on
// Those the bridge counts itself; the rest, and parts of some, come from
// the connection's and the JetStream link's tallies.
// clang-format off
#define TMB_NATS_BRIDGE_COUNTERS(X) \
    X(exported) X(imported) X(droppedQueueFull) X(droppedDisconnected) X(droppedAtStop) X(droppedIncoming) \
    X(unmappableOut) X(unmappableIn) X(echoesSuppressed) X(ownTrafficIgnored)
// clang-format on

class Bridge : private ConnectionListener {
public:
    // Starts everything. Throws Bridges::Refusal when the settings or the
    // situation make it impossible (no local broker, a path another bridge
    // carries), other exceptions for failures; nothing is left running then.
    explicit Bridge(Settings settings);
    // Stops without draining if stop() was not called.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Refused (nothing done) on the local delivery thread, a bridge thread,
    // inside a status callback of any bridge, or in a child of fork.
    vrel_NatsBridge_Ret stop(std::chrono::milliseconds drain, vrel_NatsBridge_Counters* finalCounters) noexcept;

    // In a child of fork the bridge is a copy whose threads do not exist and
    // whose connection is the parent's socket: it must not be touched.
    bool inForkedChild() const noexcept { return getpid() != ownerProcess; }

    void readCounters(vrel_NatsBridge_Counters& counters) const noexcept;

private:
    // Tallies written by the bridge's threads, libnats's and the local
    // delivery thread (Tallies.h): relaxed, read as a snapshot (no partner).
    struct Counters {
        TMB_NATS_BRIDGE_COUNTERS(TMB_TALLY_ATOMIC)
        std::atomic<bool> connected{false};  // relaxed like the tallies
    };
    static void add(Bridges::Count& count, std::uint64_t by = 1) noexcept { Bridges::add(count, by); }

    // A durableName held on a stream by this bridge, given back at the end:
    // two bridges of one process on one consumer would each get only part
    // of the messages. Empty in core mode and for a made-up name.
    struct DurableClaim {
        explicit DurableClaim(const Settings& settings);
        ~DurableClaim();
        DurableClaim(const DurableClaim&) = delete;
        DurableClaim& operator=(const DurableClaim&) = delete;
        const std::string key;
    };

    static void exportLocal(void* self, const char* topic, const char* data1, const char* data2) noexcept;
    void onMessage(const ReceivedMessage& message) noexcept override;
    void onEvent(ConnectionEvent event, std::string_view detail) noexcept override;
    void import(const ReceivedMessage& message) noexcept;

    void sendLoop() noexcept;
    void fetchLoop() noexcept;
    void sendTaken(std::deque<Bridges::ExportQueue::Item>& taken);
    // Reports the stream's new refusals, at most once a second unless `atEnd`.
    void reportRefusals(bool atEnd);
    // Watches, awake, until an export is pushed (true) or `until` passes.
    bool awaitExport(std::chrono::steady_clock::time_point until) const noexcept;
    bool drained() const;

    const pid_t ownerProcess = getpid();
    const Settings settings;
    const Bridges::StatusCallback<vrel_NatsBridge_Event> status;
    const SubjectMapping mapping;
    Bridges::Membership membership;
    DurableClaim durableClaim;
    Bridges::ExportQueue queue;
    Bridges::WakePipe wake;
    Counters counters;
    // The send thread's own: the stream's refusals reported so far, and when.
    std::uint64_t refusalsReported = 0;
    std::chrono::steady_clock::time_point refusalReportedAt{};
    // Items pushed onto the export queue, counted after each push; relaxed:
    // only a hint for the send thread's watch, which then takes from the
    // queue under its lock (no partner).
    std::atomic<std::uint64_t> pushes{0};
    NatsConnection connection;
    std::unique_ptr<JetStreamLink> jetStream;
    Bridges::LocalSubscriber local{&Bridge::exportLocal, this};
    bool stopped = false;
    // Kept from the parts that stop() ends, for readCounters after it.
    ConnectionCounters connectionFinal{};
    std::optional<JetStreamCounters> jetStreamFinal;
    // Set by stop(); seq_cst with the wake pipe so the send loop cannot miss
    // it; `drainUntil` (ns since the clock's epoch) is written before it.
    std::atomic<bool> stopRequested{false};
    std::atomic<std::int64_t> drainUntil{0};
    std::thread sender;   // last but one: runs once everything above exists
    std::thread fetcher;  // JetStream only
};

}  // namespace vrel::NatsBridge
