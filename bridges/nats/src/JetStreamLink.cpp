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
constexpr const char* statusHeader = "Status";  // libnats's name for the code of a status message
constexpr const char* descriptionHeader = "Description";
constexpr std::string_view ackPrefix = "$JS.ACK.";
// A pull request neither completed nor expired this long after its
// expiry: it is given up (lost with a consumer leader, say).
constexpr auto pullGrace = 1000ms;
// A pull that brought part of its batch and expired: over this long after
// its expiry, silent or not. The servers do not always send the 408 of such
// a pull, and waiting for it the grace above would leave what comes
// meanwhile at the server.
constexpr auto pullSettle = 20ms;
constexpr auto longestPullBackoff = 1000ms;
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
    closeInbox();  // the durable stays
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
    if (!bindConsumer(reason)) return false;
    natsInbox* name = nullptr;
    if (natsInbox_Create(&name) != NATS_OK) throw std::bad_alloc();
    inbox = name;
    natsInbox_Destroy(name);
    const std::string replies = inbox + ".*";
    status = natsConnection_SubscribeSync(&subscription, connection.handle(), replies.c_str());
    if (status == NATS_OK) {
        // Bounded by the consumer's MaxAckPending, not by these limits.
        status = natsSubscription_SetPendingLimits(subscription, -1, -1);
    }
    if (status != NATS_OK) {
        closeInbox();
        reason = "the consumer's inbox: " + describe(status, static_cast<jsErrCode>(0));
        return false;
    }
    consumerCheckedAt = Clock::now();
    remake = false;
    ready = true;
    return true;
}

// Binds the durable, or makes it: to deliver what comes from now on, or,
// made again under a live link, on from where the lost one was.
bool JetStreamLink::bindConsumer(std::string& reason) {
    jsErrCode code = static_cast<jsErrCode>(0);
    jsConsumerInfo* consumer = nullptr;
    natsStatus status =
        js_GetConsumerInfo(&consumer, js, settings.stream.c_str(), settings.durable.c_str(), nullptr, &code);
    if (status == NATS_NOT_FOUND || code == JSConsumerNotFoundErr) {
        const std::string filter = settings.subjectNamespace + ".>";
        jsConsumerConfig config;
        jsConsumerConfig_Init(&config);
        config.Durable = settings.durable.c_str();
        config.FilterSubject = filter.c_str();
        config.AckPolicy = js_AckExplicit;
        config.AckWait = nanoseconds(settings.ackWait);
        config.DeliverPolicy = js_DeliverNew;
        if (remake && streamPositionKnown) {
            config.DeliverPolicy = js_DeliverByStartSequence;
            config.OptStartSeq = lastStreamSequence + 1;
        }
        config.MaxAckPending = std::max<std::int64_t>(std::int64_t{settings.fetchBatch} * 4, 1024);
        config.InactiveThreshold = nanoseconds(settings.forgetConsumerAfter);  // 0: the servers keep it
        code = static_cast<jsErrCode>(0);
        status = js_AddConsumer(&consumer, js, settings.stream.c_str(), &config, nullptr, &code);
    }
    if (status != NATS_OK) {
        if (consumer != nullptr) jsConsumerInfo_Destroy(consumer);
        reason = "consumer " + settings.durable + ": " + describe(status, code);
        return false;
    }
    // Where this consumer stands in the stream: the last sequence it was
    // handed (for a resumed one), or the stream's last (for a new one).
    if (consumer != nullptr) {
        if (!streamPositionKnown) lastStreamSequence = consumer->Delivered.Stream;  // kept when made again
        streamPositionKnown = true;  // unknown otherwise until the first delivery
        jsConsumerInfo_Destroy(consumer);
    }
    return true;
}

void JetStreamLink::closeInbox() noexcept {
    if (subscription != nullptr) natsSubscription_Destroy(subscription);
    subscription = nullptr;
    openReply.clear();
    owed = 0;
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
    const Clock::time_point until = Clock::now() + wait;
    const auto batch = static_cast<std::size_t>(settings.fetchBatch);
    std::size_t count = 0;
    // Until `wait` has passed and the pull this call sent has ended (or was
    // given up), or a batch came: between calls nothing is pulled.
    while (subscription != nullptr) {
        Clock::time_point now = Clock::now();
        if (!openReply.empty() && now >= openUntil) {
            // Nothing at all came for it (no message, no status): unanswered.
            if (!openAnswered) trouble("a pull request went unanswered");
            openReply.clear();
        }
        if (count >= batch) break;
        if (openReply.empty()) {
            if (now >= until) break;
            std::string reason;
            if (now >= pullAt && !sendPull(batch - count, until - now, reason)) trouble(reason);
        }
        now = Clock::now();
        const Clock::time_point next =
            openReply.empty() ? std::min(until, std::max(pullAt, now + 1ms)) : std::min(openUntil, now + wait);
        const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        natsMsg* message = nullptr;
        const natsStatus status = natsSubscription_NextMsg(&message, subscription, std::max<std::int64_t>(timeout, 1));
        if (status == NATS_TIMEOUT) continue;
        if (status != NATS_OK) {
            if (message != nullptr) natsMsg_Destroy(message);
            if (status == NATS_NO_RESPONDERS && !openReply.empty()) {
                openReply.clear();  // the 503 of a pull (sent at once, so the open one's)
                trouble("no responders for the consumer");
                continue;
            }
            if (!natsSubscription_IsValid(subscription)) {
                closeInbox();  // the connection was closed for good, say: prepared again later
                ready = false;
                return count;
            }
            continue;
        }
        const char* reply = natsMsg_GetReply(message);
        if (reply == nullptr || std::string_view(reply).substr(0, ackPrefix.size()) != ackPrefix) {
            handleStatus(message);
            natsMsg_Destroy(message);
            continue;
        }
        ++count;
        if (owed > 0 && --owed == 0) openReply.clear();  // complete: the server sends nothing more for it
        if (!openReply.empty() && !openAnswered) {
            openAnswered = true;  // the consumer answers: done soon after its expiry
            openUntil = std::min(openUntil, openExpires + pullSettle);
        }
        answered();
        consumerCheckedAt = Clock::now();
        handle(message, deliver);  // destroys it
    }
    // A timeout (nothing there), JetStream unavailable for now, or a
    // consumer that is gone, which pulls cannot always tell from the first.
    if (count == 0) checkConsumer();
    return count;
}

// Ends at the server 10 ms before the fetch that sends it stops waiting
// (lives 10 ms at least): between fetches nothing is pulled.
bool JetStreamLink::sendPull(std::size_t messages, Clock::duration wait, std::string& reason) {
    const auto expires = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(wait) - 10ms,
                                    std::chrono::milliseconds(10), settings.pullExpires);
    const std::string reply = inbox + "." + std::to_string(pulls + 1);
    const std::string subject = "$JS.API.CONSUMER.MSG.NEXT." + settings.stream + "." + settings.durable;
    const std::string request =
        "{\"batch\":" + std::to_string(messages) + ",\"expires\":" + std::to_string(nanoseconds(expires)) + "}";
    const natsStatus status =
        natsConnection_PublishRequestString(connection.handle(), subject.c_str(), reply.c_str(), request.c_str());
    if (status != NATS_OK) {
        reason = "pull request: " + describe(status, static_cast<jsErrCode>(0));
        return false;
    }
    ++pulls;
    openReply = reply;
    owed = static_cast<int>(messages);
    openExpires = Clock::now() + expires;
    openAnswered = false;
    openUntil = openExpires + pullGrace;
    return true;
}

// A status for a pull request: only the open one's counts.
void JetStreamLink::handleStatus(natsMsg* message) {
    const char* subject = natsMsg_GetSubject(message);
    if (openReply.empty() || subject == nullptr || openReply != subject) return;
    const char* code = nullptr;
    const char* text = nullptr;
    natsMsgHeader_Get(message, statusHeader, &code);
    natsMsgHeader_Get(message, descriptionHeader, &text);
    const std::string_view status(code != nullptr ? code : "");
    openReply.clear();
    if (status == "408" || status == "404") {
        // Expired, or nothing there: the consumer answers, so it is there.
        answered();
        consumerCheckedAt = Clock::now();
        return;
    }
    std::string why = "pull answered " + std::string(status.empty() ? "without a status" : status);
    if (natsMsg_IsNoResponders(message)) why = "no responders for the consumer";
    if (text != nullptr && *text != '\0') why += std::string(" (") + text + ")";
    trouble(why);
    if (status == "409" && text != nullptr && std::string_view(text).find("Deleted") != std::string_view::npos) {
        consumerCheckedAt = Clock::time_point{};  // gone for sure: looked for at once
    }
}

void JetStreamLink::handle(natsMsg* message, const Deliver& deliver) {
    struct Destroy {
        natsMsg* message;
        ~Destroy() { natsMsg_Destroy(message); }
    } const owned{message};
    Shared& s = *shared;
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
    // After the local hand-over (natsMsg_Ack takes only messages of
    // libnats's own JetStream subscriptions). Lost with a connection: it
    // comes again after the ack wait.
    natsConnection_PublishString(connection.handle(), natsMsg_GetReply(message), "+ACK");
}

void JetStreamLink::trouble(const std::string& why) {
    Bridges::add(shared->pullsUnanswered);
    pullBackoff = std::clamp(pullBackoff * 2, std::chrono::milliseconds(firstBackoff),
                             std::chrono::milliseconds(longestPullBackoff));
    pullAt = Clock::now() + pullBackoff;
    troubled = true;
    if (why != troubleReason) {
        troubleReason = why;
        addNotice("JetStream consumer " + settings.durable + " not answering: " + why, true);
    }
}

void JetStreamLink::answered() {
    pullBackoff = 0ms;
    pullAt = Clock::time_point{};
    if (!troubled) return;
    troubled = false;
    troubleReason.clear();
    addNotice("JetStream consumer " + settings.durable + " answers again", false);
}

void JetStreamLink::addNotice(std::string text, bool isTrouble) {
    constexpr std::size_t kept = 8;  // nobody taking them: the oldest go
    if (notices.size() >= kept) notices.pop_front();
    notices.emplace_back(std::move(text), isTrouble);
}

bool JetStreamLink::takeNotice(std::string& text, bool& isTrouble) {
    if (notices.empty()) return false;
    text = std::move(notices.front().first);
    isTrouble = notices.front().second;
    notices.pop_front();
    return true;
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
    closeInbox();
    troubled = false;
    troubleReason.clear();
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
    closeInbox();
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
