// JetStream, at least once with deduplication, over an open NatsConnection.
//
// Out: every message goes to the stream asynchronously with a Nats-Msg-Id
// of "<origin>-<sequence>", so that a message sent again after a leader
// election (JetStream answers "no responders" for seconds then) is stored
// once within the stream's duplicate window. Failed or unacknowledged
// publishes come back from libnats's thread into a bounded buffer and are
// sent again from the owner's thread with backoff; when the buffer is
// full, the message is refused and counted. A publish the stream itself
// refuses (its limits with the discard policy "new", a message over its
// largest) is never sent again: it is counted with the stream's reason.
//
// In: one durable pull consumer per link on the whole namespace (one
// filter per consumer in nats-server 2.9), fetched on the owner's thread,
// each message handed over and then acknowledged; a window of seen ids
// drops redeliveries that were delivered already. A consumer whose name
// was made at random cannot be resumed by anyone: retire() removes it at a
// clean end; one that is never retired (a killed process) is removed by
// the servers once nobody has fetched from it for `forgetConsumerAfter`.
// What the stream removed before it was fetched (its limits with discard
// "old", an age, a purge) shows as a gap in the stream's sequences between
// first deliveries below the stream's first sequence, and is counted. A
// consumer removed under a live link (nobody fetched for
// `forgetConsumerAfter` during a long cut, or an operator) is found gone
// while fetches find nothing, and made again from where it was.
//
// The pulls are this link's own, not libnats's natsSubscription_Fetch:
// that one (3.4.1) stores past the end of its array of `batch` messages
// when more than half a batch of late deliveries (answers to a pull it had
// given up on) waits in its subscription, which corrupted the heap of
// loaded processes. Here one pull request is open at a time, with a reply
// subject of its own, so that a status (408 expired, 409, 503 no
// responders) is told from a stale one; a request that neither completes
// nor expires (its consumer's leader moved, say) is given up locally, and
// pulls that go unanswered are reported (takeNotice).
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
    std::int64_t maxBytes = std::int64_t{1} << 30;  // of a stream made here, which discards its oldest
    std::int64_t maxMessages = -1;                  // likewise; -1: no bound
    std::string durable;                            // this process's consumer
    bool durableMadeUp = false;                     // `durable` made at random: retire() removes it
    bool consume = true;                            // false (nothing to import): no consumer at all
    std::string origin;                             // this process's origin id (first part of every Nats-Msg-Id)
    std::chrono::milliseconds ackWait{5000};
    std::chrono::seconds forgetConsumerAfter{86400};  // a durable nobody fetches from is removed then; 0: never
    int maxInFlight = 4096;                           // publishes awaiting their acknowledgement
    std::chrono::milliseconds publishTimeout{2000};
    std::size_t resendCapacity = 65536;  // failed publishes kept for sending again
    int fetchBatch = 256;
    std::chrono::milliseconds pullExpires{1000};  // a pull request's longest life at the server
    std::size_t seenWindow = 1 << 16;
};

// The link's tallies (Tallies.h), X(name) each: `stored`, acknowledged by
// the stream; `storedTwice`, acknowledged as a duplicate (stored once);
// `resent`; `refusedBufferFull`, not sent since the re-send buffer was
// full; `tooLarge`; `delivered`, handed over locally; `duplicatesDropped`,
// redeliveries handed over already; `ownDropped`, this process's own, not
// handed back; `beyondWindow`, too old to tell, handed over;
// `refusedByStream`, answered with an error by the stream (its limits), not
// sent again; `lostInStream`, removed by the stream (its limits, an age, a
// purge) before they were fetched; `consumersMadeAgain`, the consumer found
// gone while fetching and made again; `pullsUnanswered`, pull requests
// given up or answered 409 or 503.
// clang-format off
#define TMB_NATS_JETSTREAM_COUNTERS(X) \
    X(stored) X(storedTwice) X(resent) X(refusedBufferFull) X(tooLarge) X(delivered) X(duplicatesDropped) \
    X(ownDropped) X(beyondWindow) X(refusedByStream) X(lostInStream) X(consumersMadeAgain) \
    X(pullsUnanswered)
// clang-format on

struct JetStreamCounters {
    TMB_NATS_JETSTREAM_COUNTERS(TMB_TALLY_FIELD)
};

class JetStreamLink {
public:
    // A message fetched from the stream; valid during the call.
    using Deliver = std::function<void(const ReceivedMessage& message)>;

    JetStreamLink(NatsConnection& connection, JetStreamSettings settings);
    // Keeps the durable consumer unless retire() removed it.
    ~JetStreamLink();
    JetStreamLink(const JetStreamLink&) = delete;
    JetStreamLink& operator=(const JetStreamLink&) = delete;

    // Creates the stream unless it exists, then binds the durable consumer
    // (creating it to deliver what comes from now on) unless it consumes
    // nothing. False with the reason while JetStream cannot answer (the
    // cluster forming, an election): call again later.
    bool prepare(std::string& reason);
    bool prepared() const noexcept { return ready; }

    enum class Outcome { queued, tooLarge, bufferFull };
    // Publishes asynchronously with the next sequence of this origin. Never
    // waits for an acknowledgement.
    Outcome publish(const std::string& subject, std::string_view payload);

    // Sends again what failed, once its backoff has passed. Returns how many.
    std::size_t resendDue();

    // Fetches up to one batch, waiting at most `wait`, hands each new
    // message to `deliver`, then acknowledges it. Returns how many came.
    // A consumer found gone leaves the link unprepared: prepare() again.
    // The call's pull request ends at the server before `wait` has passed,
    // and the call returns once it has (or once it is given up): between
    // calls nothing is pulled.
    std::size_t fetch(std::chrono::milliseconds wait, const Deliver& deliver);

    // The next change in the pulls' health, for the status callback, oldest
    // first: false when there is none. `trouble` true: pulls go unanswered
    // (the text says why); false: they are answered again.
    bool takeNotice(std::string& text, bool& trouble);

    // Publishes awaiting an acknowledgement or a re-send.
    std::size_t unsettled() const;

    JetStreamCounters counters() const;

    // The stream's last reason for refusing a publish (empty: none yet).
    std::string lastRefusal() const;

    // At a clean end, once nothing fetches any more (on any one thread):
    // removes the consumer if its name was made at random (nobody can
    // resume it), waiting at most `wait` for the servers; keeps a named
    // one. What became of it, in words.
    std::string retire(std::chrono::milliseconds wait);

private:
    struct Shared;  // what libnats's acknowledgement thread reaches

    static void onPublishAck(jsCtx* js, natsMsg* message, jsPubAck* ack, jsPubAckErr* error, void* closure);
    // While fetches find nothing, now and then: whether the consumer is
    // still there; if the servers say it is gone, unprepared again.
    void checkConsumer();
    // Counts the stream's sequences a first delivery skipped that the
    // stream no longer holds.
    void noteStreamSequence(natsMsg* message);
    // The stream's first sequence now; 0 when it cannot be asked.
    std::uint64_t firstStreamSequence();
    static bool originAndSequence(std::string_view id, std::string_view& origin, std::uint64_t& sequence) noexcept;

    bool bindConsumer(std::string& reason);
    void closeInbox() noexcept;
    bool sendPull(std::size_t messages, std::chrono::steady_clock::duration wait, std::string& reason);
    void handle(natsMsg* message, const Deliver& deliver);
    void handleStatus(natsMsg* message);
    void trouble(const std::string& why);
    void answered();
    void addNotice(std::string text, bool trouble);

    NatsConnection& connection;
    JetStreamSettings settings;
    std::unique_ptr<Shared> shared;
    jsCtx* js = nullptr;
    natsSubscription* subscription = nullptr;  // "<inbox>.*": every pull's reply subject
    bool ready = false;                        // the stream, and the consumer unless none is wanted
    // The receiver's: whether the stream holds only the consumer's subjects
    // (so that a gap in its sequences is a loss), and the last sequence
    // first delivered (or, before any, the consumer's place in the stream).
    bool wholeStream = false;
    bool streamPositionKnown = false;
    std::uint64_t lastStreamSequence = 0;
    std::chrono::steady_clock::time_point consumerCheckedAt{};  // the receiver's: last seen there
    std::int64_t streamCreated = 0;  // the receiver's: the stream's creation time as prepare() last found it
    bool remake = false;             // the consumer was found gone: made again from lastStreamSequence + 1
    std::uint64_t nextSequence = 1;
    SeenWindow seen;
    std::chrono::milliseconds backoff{0};
    std::uint64_t storedAtLastRound = 0;  // the owner's: `stored` when resendDue last sent
    std::chrono::steady_clock::time_point resendAt{};

    // The pulls, all on the receiver's thread.
    std::string inbox;
    std::uint64_t pulls = 0;                              // sent; the last one's reply is "<inbox>.<pulls>"
    std::string openReply;                                // the open request's reply subject; empty: none open
    int owed = 0;                                         // messages the open request may still bring
    std::chrono::steady_clock::time_point openUntil{};    // given up locally then
    std::chrono::steady_clock::time_point openExpires{};  // ends at the server then
    bool openAnswered = false;                            // a message came while it was open
    std::chrono::steady_clock::time_point pullAt{};       // no request before (backoff after trouble)
    std::chrono::milliseconds pullBackoff{0};
    bool troubled = false;
    std::string troubleReason;
    std::deque<std::pair<std::string, bool>> notices;  // text, trouble; the oldest first, a few at most
};

}  // namespace vrel::NatsBridge
