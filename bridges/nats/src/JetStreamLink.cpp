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

std::int64_t nanoseconds(std::chrono::nanoseconds duration) { return duration.count(); }

std::string describe(natsStatus status, jsErrCode code) {
    std::string text = natsStatus_GetText(status);
    if (code != 0) text += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
    const char* last = nats_GetLastError(nullptr);
    if (last != nullptr && *last != '\0') text += ": " + std::string(last);
    return text;
}

}  // namespace

struct JetStreamLink::Shared {
    explicit Shared(std::size_t capacity) : capacity(capacity) {}

    const std::size_t capacity;
    mutable std::mutex mutex;
    std::deque<natsMsg*> failed;  // guarded by mutex: owned here, to be sent again in this order

    // Tallies (Tallies.h): relaxed, read as a snapshot (no partner).
    TMB_NATS_JETSTREAM_COUNTERS(TMB_TALLY_ATOMIC)
    // Publishes handed to libnats and not yet answered: incremented by the
    // owner before the publish, decremented by the acknowledgement handler;
    // relaxed, a bound checked by the owner only.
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
    if (subscription != nullptr) return true;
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
        config.Discard = js_DiscardOld;
        code = static_cast<jsErrCode>(0);
        status = js_AddStream(&info, js, &config, nullptr, &code);
        if (status != NATS_OK && code == JSStreamNameExistErr) status = NATS_OK;  // another process made it
    }
    if (info != nullptr) jsStreamInfo_Destroy(info);
    if (status != NATS_OK) {
        reason = "stream " + settings.stream + ": " + describe(status, code);
        return false;
    }
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = settings.stream.c_str();
    options.Config.AckPolicy = js_AckExplicit;
    options.Config.AckWait = nanoseconds(settings.ackWait);
    options.Config.DeliverPolicy = js_DeliverNew;
    options.Config.MaxAckPending = std::max<std::int64_t>(std::int64_t{settings.fetchBatch} * 4, 1024);
    options.Config.InactiveThreshold = nanoseconds(settings.forgetConsumerAfter);
    const std::string filter = settings.subjectNamespace + ".>";
    code = static_cast<jsErrCode>(0);
    status = js_PullSubscribe(&subscription, js, filter.c_str(), settings.durable.c_str(), nullptr, &options, &code);
    if (status != NATS_OK) {
        subscription = nullptr;
        reason = "consumer " + settings.durable + ": " + describe(status, code);
        return false;
    }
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
    // Each round that leaves something behind waits longer, up to a second;
    // a round that sent everything starts the backoff afresh.
    if (batch.empty()) {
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
    if (status != NATS_OK) return 0;  // a timeout (nothing there) or JetStream unavailable for now
    Shared& s = *shared;
    for (int i = 0; i < list.Count; ++i) {
        natsMsg* message = list.Msgs[i];
        const ReceivedMessage received = ReceivedMessage::of(message);
        const char* id = nullptr;
        std::string_view idOrigin;
        std::uint64_t sequence = 0;
        const bool identified = natsMsgHeader_Get(message, messageIdHeader, &id) == NATS_OK && id != nullptr &&
                                originAndSequence(id, idOrigin, sequence);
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

void JetStreamLink::onPublishAck(jsCtx*, natsMsg* message, jsPubAck* ack, jsPubAckErr*, void* closure) {
    auto& s = *static_cast<Shared*>(closure);
    s.inFlight.fetch_sub(1, std::memory_order_relaxed);
    if (ack != nullptr) {
        Bridges::add(s.stored);
        if (ack->Duplicate) Bridges::add(s.storedTwice);
        natsMsg_Destroy(message);
        return;
    }
    // Not stored (no responders during an election, a timeout): kept for
    // the owner's thread, which sends it again; never from here, where a
    // full MaxPending would stall the thread that processes the acks.
    const std::lock_guard lock(s.mutex);
    if (s.failed.size() < s.capacity) {
        s.failed.push_back(message);
    } else {
        Bridges::add(s.refusedBufferFull);
        natsMsg_Destroy(message);
    }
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
