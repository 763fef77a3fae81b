// JetStream, at least once with deduplication, over an open NatsConnection.
//
// Out: every message goes to the stream asynchronously with a Nats-Msg-Id
// of "<origin>-<sequence>", so that a message sent again after a leader
// election (JetStream answers "no responders" for seconds then) is stored
// once within the stream's duplicate window. Failed or unacknowledged
// publishes come back from libnats's thread into a bounded buffer and are
// sent again from the owner's thread with backoff; when the buffer is
// full, the message is refused and counted.
//
// In: one durable pull consumer per process on the whole namespace (one
// filter per consumer in nats-server 2.9), fetched on the owner's thread,
// each message handed over and then acknowledged; a window of seen ids
// drops redeliveries that were delivered already.
//
// Threads: publish(), resendDue() and unsettled() on one thread (the
// sender's); prepare() and fetch() on one thread (the receiver's, which may
// be the same); counters() on any.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "NatsConnection.h"
#include "SeenWindow.h"
#include "Tallies.h"

namespace vrel::NatsBridge {

struct JetStreamSettings {
    std::string stream;            // the stream's name
    std::string subjectNamespace;  // the stream holds "<namespace>.>"; never the core namespace
    int replicas = 3;
    std::chrono::seconds duplicateWindow{120};
    std::int64_t maxBytes = std::int64_t{1} << 30;
    std::string durable;  // this process's consumer
    std::string origin;   // this process's origin id (first part of every Nats-Msg-Id)
    std::chrono::milliseconds ackWait{5000};
    std::chrono::hours forgetConsumerAfter{24};  // a durable nobody fetches from is removed then
    int maxInFlight = 4096;                      // publishes awaiting their acknowledgement
    std::chrono::milliseconds publishTimeout{2000};
    std::size_t resendCapacity = 65536;  // failed publishes kept for sending again
    int fetchBatch = 256;
    std::size_t seenWindow = 1 << 16;
};

// The link's tallies (Tallies.h), X(name) each: `stored`, acknowledged by
// the stream; `storedTwice`, acknowledged as a duplicate (stored once);
// `resent`; `refusedBufferFull`, not sent since the re-send buffer was
// full; `tooLarge`; `delivered`, handed over locally; `duplicatesDropped`,
// redeliveries handed over already; `ownDropped`, this process's own, not
// handed back; `beyondWindow`, too old to tell, handed over.
// clang-format off
#define TMB_NATS_JETSTREAM_COUNTERS(X) \
    X(stored) X(storedTwice) X(resent) X(refusedBufferFull) X(tooLarge) X(delivered) X(duplicatesDropped) \
    X(ownDropped) X(beyondWindow)
// clang-format on

struct JetStreamCounters {
    TMB_NATS_JETSTREAM_COUNTERS(TMB_TALLY_FIELD)
};

class JetStreamLink {
public:
    // A message fetched from the stream; valid during the call.
    using Deliver = std::function<void(const ReceivedMessage& message)>;

    JetStreamLink(NatsConnection& connection, JetStreamSettings settings);
    // Keeps the durable consumer (a restarted process resumes it).
    ~JetStreamLink();
    JetStreamLink(const JetStreamLink&) = delete;
    JetStreamLink& operator=(const JetStreamLink&) = delete;

    // Creates the stream unless it exists, then binds the durable consumer
    // (creating it to deliver what comes from now on). False with the
    // reason while JetStream cannot answer (the cluster forming, an
    // election): call again later.
    bool prepare(std::string& reason);
    bool prepared() const noexcept { return subscription != nullptr; }

    enum class Outcome { queued, tooLarge, bufferFull };
    // Publishes asynchronously with the next sequence of this origin. Never
    // waits for an acknowledgement.
    Outcome publish(const std::string& subject, std::string_view payload);

    // Sends again what failed, once its backoff has passed. Returns how many.
    std::size_t resendDue();

    // Fetches up to one batch, waiting at most `wait`, hands each new
    // message to `deliver`, then acknowledges it. Returns how many came.
    std::size_t fetch(std::chrono::milliseconds wait, const Deliver& deliver);

    // Publishes awaiting an acknowledgement or a re-send.
    std::size_t unsettled() const;

    JetStreamCounters counters() const;

private:
    struct Shared;  // what libnats's acknowledgement thread reaches

    static void onPublishAck(jsCtx* js, natsMsg* message, jsPubAck* ack, jsPubAckErr* error, void* closure);
    static bool originAndSequence(std::string_view id, std::string_view& origin, std::uint64_t& sequence) noexcept;

    NatsConnection& connection;
    JetStreamSettings settings;
    std::unique_ptr<Shared> shared;
    jsCtx* js = nullptr;
    natsSubscription* subscription = nullptr;
    std::uint64_t nextSequence = 1;
    SeenWindow seen;
    std::chrono::milliseconds backoff{0};
    std::chrono::steady_clock::time_point resendAt{};
};

}  // namespace vrel::NatsBridge
