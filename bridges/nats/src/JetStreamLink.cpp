#include "JetStreamLink.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace vrel::NatsBridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* messageIdHeader = "Nats-Msg-Id";
constexpr auto firstBackoff = 50ms;
constexpr auto longestBackoff = 1000ms;
// At destruction: how long publishes in flight may take to be acknowledged.
constexpr std::int64_t settleAtEndMs = 2000;
// While fetches find nothing: how often the consumer is looked for, and
// how long an answer may take.
constexpr auto consumerCheckEvery = 3000ms;
constexpr std::int64_t consumerCheckWaitMs = 1000;

std::int64_t nanoseconds(std::chrono::nanoseconds duration) { return duration.count(); }

std::string describe(natsStatus status, jsErrCode code) {
    std::string text = natsStatus_GetText(status);
    if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
    const char* last = nats_GetLastError(nullptr);
    if (last != nullptr && *last != '\0') text += ": " + std::string(last);
    return text;
}

// The stream answered and will not take this message however often it is
// sent: its limits with the discard policy "new" (messages, bytes, per
// subject; "maximum messages exceeded" and the like), or a message over
// its largest. Timeouts and "no responders" (an election) are sent again.
bool refusedForGood(const jsPubAckErr* error) noexcept {
    return error != nullptr &&
           (error->ErrCode == JSStreamStoreFailedErr || error->ErrCode == JSStreamMessageExceedsMaximumErr);
}

}  // namespace

struct JetStreamLink::Shared {
    explicit Shared(std::size_t capacity) : capacity(capacity) {}

    const std::size_t capacity;
    mutable std::mutex mutex;
    std::deque<natsMsg*> failed;  // guarded by mutex: owned here, to be sent again in this order

    // Tallies (Tallies.h): relaxed, read as a snapshot (no partner).
    TMB_NATS_JETSTREAM_COUNTERS(TMB_TALLY_ATOMIC)
    std::string lastRefusal;  // guarded by mutex: the stream's words for the last refusal
    // Publishes handed to libnats and not yet answered: incremented by the
    // owner before the publish, decremented by the acknowledgement handler
    // once the answer is dealt with (a failure's under `mutex`, after it is
    // in `failed`); relaxed, a bound checked by the owner only, and read
    // with `failed` under `mutex` by unsettled().
    std::atomic<std::int64_t> inFlight{0};
};

JetStreamLink::JetStreamLink(NatsConnection& connection, JetStreamSettings settings)
    : connection(connection),
      settings(std::move(settings)),
      shared(std::make_unique<Shared>(this->settings.resendCapacity)),
      seen(this->settings.seenWindow) {
    if (connection.handle() == nullptr) throw std::logic_error("JetStream over a connection that is not open");
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = 2000;
    options.PublishAsync.MaxPending = this->settings.maxInFlight;
    options.PublishAsync.AckHandler = &JetStreamLink::onPublishAck;
    options.PublishAsync.AckHandlerClosure = shared.get();
    options.PublishAsync.StallWait = 1;  // never reached: the owner keeps inFlight below MaxPending
    const natsStatus status = natsConnection_JetStream(&js, connection.handle(), &options);
    if (status != NATS_OK)
        throw std::runtime_error("no JetStream context: " + describe(status, static_cast<jsErrCode>(0)));
}

JetStreamLink::~JetStreamLink() {
    if (subscription != nullptr) natsSubscription_Destroy(subscription);  // the durable stays
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = settleAtEndMs;
    if (js_PublishAsyncComplete(js, &wait) != NATS_OK) {
        // Taken back from libnats, so that no acknowledgement calls in later.
        natsMsgList pending{};
        if (js_PublishAsyncGetPendingList(&pending, js) == NATS_OK) natsMsgList_Destroy(&pending);
    }
    {
        const std::lock_guard lock(shared->mutex);
        for (natsMsg* message : shared->failed) natsMsg_Destroy(message);
        shared->failed.clear();
    }
    jsCtx_Destroy(js);
}

bool JetStreamLink::prepare(std::string& reason) {
    if (ready) return true;
    jsErrCode code = static_cast<jsErrCode>(0);
    jsStreamInfo* info = nullptr;
    natsStatus status = js_GetStreamInfo(&info, js, settings.stream.c_str(), nullptr, &code);
    if (status == NATS_NOT_FOUND) {
        const std::string subjects = settings.subjectNamespace + ".>";
        const char* subjectList[] = {subjects.c_str()};
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = settings.stream.c_str();
        config.Subjects = subjectList;
        config.SubjectsLen = 1;
        config.Storage = js_FileStorage;
        config.Replicas = settings.replicas;
        config.Duplicates = nanoseconds(settings.duplicateWindow);
        config.MaxBytes = settings.maxBytes;
        config.MaxMsgs = settings.maxMessages;
        config.Discard = js_DiscardOld;
        code = static_cast<jsErrCode>(0);
        status = js_AddStream(&info, js, &config, nullptr, &code);
        if (status != NATS_OK && code == JSStreamNameExistErr) status = NATS_OK;  // another process made it
    }
    // A gap in the stream's sequences means messages this consumer lost
    // only when the stream holds nothing but what the consumer takes.
    const std::string all = settings.subjectNamespace + ".>";
    wholeStream = info != nullptr && info->Config != nullptr && info->Config->SubjectsLen == 1 &&
                  info->Config->Subjects[0] != nullptr && all == info->Config->Subjects[0];
    // A stream made anew (deleted under the link, made again by this
    // bridge or another) starts its sequences again.
    const std::int64_t created = info != nullptr ? info->Created : 0;
    if (created != 0 && streamCreated != 0 && created != streamCreated) {
        lastStreamSequence = 0;
        streamPositionKnown = remake;
    }
    if (created != 0) streamCreated = created;
    if (info != nullptr) jsStreamInfo_Destroy(info);
    if (status != NATS_OK) {
        reason = "stream " + settings.stream + ": " + describe(status, code);
        return false;
    }
    if (!settings.consume) {
        ready = true;
        return true;
    }
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = settings.stream.c_str();
    options.Config.AckPolicy = js_AckExplicit;
    options.Config.AckWait = nanoseconds(settings.ackWait);
    options.Config.DeliverPolicy = js_DeliverNew;
    if (remake && streamPositionKnown) {
        // Made again under a live link: on from where the lost one was.
        options.Config.DeliverPolicy = js_DeliverByStartSequence;
        options.Config.OptStartSeq = lastStreamSequence + 1;
    }
    options.Config.MaxAckPending = std::max<std::int64_t>(std::int64_t{settings.fetchBatch} * 4, 1024);
    options.Config.InactiveThreshold = nanoseconds(settings.forgetConsumerAfter);  // 0: the servers keep it
    const std::string filter = settings.subjectNamespace + ".>";
    code = static_cast<jsErrCode>(0);
    status = js_PullSubscribe(&subscription, js, filter.c_str(), settings.durable.c_str(), nullptr, &options, &code);
    if (status != NATS_OK) {
        subscription = nullptr;
        reason = "consumer " + settings.durable + ": " + describe(status, code);
        return false;
    }
    // Where this consumer stands in the stream: the last sequence it was
    // handed (for a resumed one), or the stream's last (for a new one).
    jsConsumerInfo* consumer = nullptr;
    if (js_GetConsumerInfo(&consumer, js, settings.stream.c_str(), settings.durable.c_str(), nullptr, nullptr) ==
            NATS_OK &&
        consumer != nullptr) {
        if (!streamPositionKnown) lastStreamSequence = consumer->Delivered.Stream;  // kept when made again
        streamPositionKnown = true;  // unknown otherwise until the first delivery
    }
    consumerCheckedAt = Clock::now();
    remake = false;
    if (consumer != nullptr) jsConsumerInfo_Destroy(consumer);
    ready = true;
    return true;
}

JetStreamLink::Outcome JetStreamLink::publish(const std::string& subject, std::string_view payload) {
    Shared& s = *shared;
    {
        const std::lock_guard lock(s.mutex);
        if (s.failed.size() >= s.capacity) {
            Bridges::add(s.refusedBufferFull);
            return Outcome::bufferFull;
        }
    }
    const std::int64_t limit = connection.maxPayload();
    const std::string id = settings.origin + "-" + std::to_string(nextSequence);
    if (limit > 0 && static_cast<std::int64_t>(payload.size() + subject.size() + id.size() * 2 + 64) > limit) {
        Bridges::add(s.tooLarge);
        return Outcome::tooLarge;
    }
    natsMsg* message = nullptr;
    natsStatus status =
        natsMsg_Create(&message, subject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size()));
    if (status == NATS_OK) status = natsMsgHeader_Set(message, messageIdHeader, id.c_str());
    if (status == NATS_OK) status = natsMsgHeader_Set(message, NatsConnection::originHeader, settings.origin.c_str());
    if (status != NATS_OK) {
        natsMsg_Destroy(message);
        throw std::bad_alloc();
    }
    ++nextSequence;
    bool queueBehind = false;
    {
        const std::lock_guard lock(s.mutex);
        // Behind what waits to be sent again, so that order is kept where it can be.
        queueBehind = !s.failed.empty() || s.inFlight.load(std::memory_order_relaxed) >= settings.maxInFlight;
        if (queueBehind) s.failed.push_back(message);
    }
    if (queueBehind) return Outcome::queued;
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = settings.publishTimeout.count();
    s.inFlight.fetch_add(1, std::memory_order_relaxed);
    status = js_PublishMsgAsync(js, &message, &options);
    if (status != NATS_OK && message != nullptr) {
        s.inFlight.fetch_sub(1, std::memory_order_relaxed);
        if (status == NATS_MAX_PAYLOAD) {
            natsMsg_Destroy(message);
            Bridges::add(s.tooLarge);
            return Outcome::tooLarge;
        }
        const std::lock_guard lock(s.mutex);
        s.failed.push_back(message);  // sent again after the backoff
    }
    return Outcome::queued;
}

std::size_t JetStreamLink::resendDue() {
    Shared& s = *shared;
    const Clock::time_point now = Clock::now();
    if (now < resendAt) return 0;
    std::deque<natsMsg*> batch;
    {
        const std::lock_guard lock(s.mutex);
        if (s.failed.empty()) return 0;
        if (backoff == 0ms) {
            // The first failures after a quiet time: a first pause before sending again.
            backoff = firstBackoff;
            resendAt = now + backoff;
            return 0;
        }
        batch.swap(s.failed);
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = settings.publishTimeout.count();
    std::size_t sent = 0;
    while (!batch.empty() && s.inFlight.load(std::memory_order_relaxed) < settings.maxInFlight) {
        natsMsg* message = batch.front();
        s.inFlight.fetch_add(1, std::memory_order_relaxed);
        const natsStatus status = js_PublishMsgAsync(js, &message, &options);
        if (status != NATS_OK && message != nullptr) {
            s.inFlight.fetch_sub(1, std::memory_order_relaxed);
            break;  // still unreachable: the rest waits for the next round
        }
        batch.pop_front();
        ++sent;
    }
    Bridges::add(s.resent, sent);
    {
        const std::lock_guard lock(s.mutex);
        // What came back meanwhile is newer than what is left of this round.
        batch.insert(batch.end(), s.failed.begin(), s.failed.end());
        s.failed.swap(batch);
    }
    // Each round that leaves something behind, or that follows a round the
    // stream refused again (nothing stored since: it is full, or takes other
    // subjects), waits longer, up to a second; a round that sent everything
    // while the stream stores starts the backoff afresh.
    const std::uint64_t storedNow = Bridges::read(s.stored);
    const bool storing = storedNow != storedAtLastRound;
    storedAtLastRound = storedNow;
    if (batch.empty() && storing) {
        backoff = 0ms;
    } else {
        backoff =
            std::clamp(backoff * 2, std::chrono::milliseconds(firstBackoff), std::chrono::milliseconds(longestBackoff));
    }
    resendAt = now + backoff;
    return sent;
}

std::size_t JetStreamLink::fetch(std::chrono::milliseconds wait, const Deliver& deliver) {
    if (subscription == nullptr) return 0;
    natsMsgList list{};
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = natsSubscription_Fetch(&list, subscription, settings.fetchBatch, wait.count(), &code);
    if (status != NATS_OK) {
        // A timeout (nothing there), JetStream unavailable for now, or a
        // consumer that is gone, which fetches cannot tell from the first.
        checkConsumer();
        return 0;
    }
    consumerCheckedAt = Clock::now();
    Shared& s = *shared;
    for (int i = 0; i < list.Count; ++i) {
        natsMsg* message = list.Msgs[i];
        const ReceivedMessage received = ReceivedMessage::of(message);
        const char* id = nullptr;
        std::string_view idOrigin;
        std::uint64_t sequence = 0;
        const bool identified = natsMsgHeader_Get(message, messageIdHeader, &id) == NATS_OK && id != nullptr &&
                                originAndSequence(id, idOrigin, sequence);
        noteStreamSequence(message);
        SeenWindow::Verdict verdict = SeenWindow::Verdict::fresh;
        if (identified) verdict = seen.record(idOrigin, sequence);
        if (received.origin == settings.origin) {
            Bridges::add(s.ownDropped);
        } else if (verdict == SeenWindow::Verdict::duplicate) {
            Bridges::add(s.duplicatesDropped);
        } else {
            if (verdict == SeenWindow::Verdict::belowWindow) Bridges::add(s.beyondWindow);
            deliver(received);
            Bridges::add(s.delivered);
        }
        natsMsg_Ack(message, nullptr);  // after the local hand-over
    }
    const std::size_t count = static_cast<std::size_t>(list.Count);
    natsMsgList_Destroy(&list);
    return count;
}

void JetStreamLink::checkConsumer() {
    const Clock::time_point now = Clock::now();
    if (now - consumerCheckedAt < consumerCheckEvery) return;
    consumerCheckedAt = now;
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = consumerCheckWaitMs;
    jsConsumerInfo* consumer = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status =
        js_GetConsumerInfo(&consumer, js, settings.stream.c_str(), settings.durable.c_str(), &options, &code);
    if (consumer != nullptr) jsConsumerInfo_Destroy(consumer);
    // There, or no answer for now.
    if (status == NATS_OK || (code != JSConsumerNotFoundErr && code != JSStreamNotFoundErr)) return;
    // Removed by the servers (nobody fetched for forgetConsumerAfter, say
    // through a long cut) or by an operator, alone or with its stream:
    // prepare() makes the stream again if it is gone, and the consumer from
    // the stream sequence after the last one handed over (from the start of
    // a stream made anew), so that only what the stream no longer holds is
    // lost (and counted).
    natsSubscription_Destroy(subscription);
    subscription = nullptr;
    ready = false;
    remake = true;
    Bridges::add(shared->consumersMadeAgain);
}

void JetStreamLink::noteStreamSequence(natsMsg* message) {
    jsMsgMetaData* meta = nullptr;
    if (natsMsg_GetMetaData(&meta, message) != NATS_OK || meta == nullptr) return;
    // First deliveries come in the stream's order; redeliveries are older.
    const std::uint64_t sequence = meta->Sequence.Stream;
    if (meta->NumDelivered == 1 && sequence > lastStreamSequence) {
        if (wholeStream && streamPositionKnown && sequence > lastStreamSequence + 1) {
            // Skipped: removed by the stream, or handed out before and
            // coming again (a batch lost with a consumer leader's node).
            // Only what lies below the stream's first sequence now is gone.
            const std::uint64_t first = firstStreamSequence();
            const std::uint64_t goneUpTo = std::min(sequence, first) - 1;
            if (first != 0 && goneUpTo > lastStreamSequence) {
                Bridges::add(shared->lostInStream, goneUpTo - lastStreamSequence);
            }
        }
        lastStreamSequence = sequence;
        streamPositionKnown = true;
    }
    jsMsgMetaData_Destroy(meta);
}

std::uint64_t JetStreamLink::firstStreamSequence() {
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = consumerCheckWaitMs;
    jsStreamInfo* info = nullptr;
    std::uint64_t first = 0;
    if (js_GetStreamInfo(&info, js, settings.stream.c_str(), &options, nullptr) == NATS_OK && info != nullptr) {
        first = info->State.FirstSeq;
    }
    if (info != nullptr) jsStreamInfo_Destroy(info);
    return first;
}

std::size_t JetStreamLink::unsettled() const {
    const std::lock_guard lock(shared->mutex);
    return shared->failed.size() + static_cast<std::size_t>(std::max<std::int64_t>(0, shared->inFlight.load()));
}

JetStreamCounters JetStreamLink::counters() const {
    const Shared& from = *shared;
    JetStreamCounters to;
    TMB_NATS_JETSTREAM_COUNTERS(TMB_TALLY_COPY)
    return to;
}

std::string JetStreamLink::lastRefusal() const {
    const std::lock_guard lock(shared->mutex);
    return shared->lastRefusal;
}

std::string JetStreamLink::retire(std::chrono::milliseconds wait) {
    if (subscription == nullptr) return settings.consume ? "no consumer was made" : "no consumer (nothing to import)";
    natsSubscription_Destroy(subscription);
    subscription = nullptr;
    if (!settings.durableMadeUp) return "consumer " + settings.durable + " kept for a restart";
    jsOptions options;
    jsOptions_Init(&options);
    options.Wait = wait.count();
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = js_DeleteConsumer(js, settings.stream.c_str(), settings.durable.c_str(), &options, &code);
    if (status == NATS_OK || code == JSConsumerNotFoundErr) return "consumer " + settings.durable + " removed";
    return "consumer " + settings.durable + " not removed (" + describe(status, code) + "); the servers remove it " +
           (settings.forgetConsumerAfter.count() > 0
                ? "after " + std::to_string(settings.forgetConsumerAfter.count()) + " s without a fetch"
                : "never (forgetConsumerAfterSeconds is 0)");
}

void JetStreamLink::onPublishAck(jsCtx*, natsMsg* message, jsPubAck* ack, jsPubAckErr* error, void* closure) {
    auto& s = *static_cast<Shared*>(closure);
    if (ack != nullptr) {
        Bridges::add(s.stored);
        if (ack->Duplicate) Bridges::add(s.storedTwice);
        natsMsg_Destroy(message);
        s.inFlight.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    // Under the lock, and in flight until it is in the re-send buffer or
    // gone: unsettled() never misses a message on its way between the two.
    const std::lock_guard lock(s.mutex);
    if (refusedForGood(error)) {
        Bridges::add(s.refusedByStream);
        try {
            s.lastRefusal =
                error->ErrText != nullptr ? std::string(error->ErrText) : describe(error->Err, error->ErrCode);
        } catch (...) {
            // No memory for the words: the count stands.
        }
        natsMsg_Destroy(message);
    } else if (s.failed.size() < s.capacity) {
        // Not stored (no responders during an election, a timeout): kept
        // for the owner's thread, which sends it again; never from here,
        // where a full MaxPending would stall the thread that processes the
        // acks.
        try {
            s.failed.push_back(message);
        } catch (...) {
            Bridges::add(s.refusedBufferFull);
            natsMsg_Destroy(message);
        }
    } else {
        Bridges::add(s.refusedBufferFull);
        natsMsg_Destroy(message);
    }
    s.inFlight.fetch_sub(1, std::memory_order_relaxed);
}

bool JetStreamLink::originAndSequence(std::string_view id, std::string_view& origin, std::uint64_t& sequence) noexcept {
    const std::size_t dash = id.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == id.size()) return false;
    const char* first = id.data() + dash + 1;
    const char* last = id.data() + id.size();
    const auto [end, error] = std::from_chars(first, last, sequence);
    if (error != std::errc{} || end != last || sequence == 0) return false;
    origin = id.substr(0, dash);
    return true;
}

}  // namespace vrel::NatsBridge
