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
// after the hand-over. Either way the subject is decoded, the origin header
// compared with this process's, and the message published into the local
// broker through the import registry, which records it first.
//
// Lifetimes: at stop the local subscriber goes first (no export callback
// runs after), then the threads, then the JetStream link, then the
// connection (no libnats callback runs after), then the rest.
#pragma once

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
#include "NatsConnection.h"
#include "NatsSettings.h"
#include "SubjectMapping.h"
#include "TarnwellMessageBroker.h"
#include "TarnwellNatsBridge.h"
#include "WakePipe.h"

namespace vrel::NatsBridge {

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

    // Refused (nothing done) on the local delivery thread or a bridge thread.
    vrel_NatsBridge_Ret stop(std::chrono::milliseconds drain, vrel_NatsBridge_Counters* finalCounters) noexcept;

    void readCounters(vrel_NatsBridge_Counters& counters) const noexcept;

private:
    using Count = std::atomic<std::uint64_t>;
    // Tallies written by the bridge's threads, libnats's and the local
    // delivery thread: relaxed atomics, read as a snapshot (no partner).
    struct Counters {
        Count exported{0}, imported{0}, droppedQueueFull{0}, droppedDisconnected{0}, droppedAtStop{0},
            droppedIncoming{0}, unmappableOut{0}, unmappableIn{0}, echoesSuppressed{0}, ownTrafficIgnored{0};
        std::atomic<bool> connected{false};
    };
    static void add(Count& count, std::uint64_t by = 1) noexcept { count.fetch_add(by, std::memory_order_relaxed); }

    // A joined place among the process's bridges, left at the end.
    struct Membership {
        explicit Membership(const Settings& settings);
        ~Membership();
        Membership(const Membership&) = delete;
        Membership& operator=(const Membership&) = delete;
        const std::shared_ptr<Bridges::ImportRegistry> registry;
        const Bridges::EchoFilter::Owner owner;
    };

    static void exportLocal(void* self, const char* topic, const char* data1, const char* data2) noexcept;
    void onMessage(const ReceivedMessage& message) noexcept override;
    void onEvent(ConnectionEvent event, std::string_view detail) noexcept override;
    void import(const ReceivedMessage& message) noexcept;
    void report(vrel_NatsBridge_Event event, const std::string& text) noexcept;

    void sendLoop() noexcept;
    void fetchLoop() noexcept;
    void sendTaken(std::deque<Bridges::ExportQueue::Item>& taken);
    bool drained() const;
    void removeLocalSubscriber() noexcept;
    void awaitQuiet(std::chrono::steady_clock::time_point deadline) noexcept;

    const Settings settings;
    const SubjectMapping mapping;
    Membership membership;
    Bridges::ExportQueue queue;
    Bridges::WakePipe wake;
    Counters counters;
    std::atomic<std::uint64_t> exportCalls{0};  // relaxed: stop only watches it change
    NatsConnection connection;
    std::unique_ptr<JetStreamLink> jetStream;
    vrel_MessageBroker_Subscriber local{};
    bool subscribed = false;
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
