#include "NatsBridge.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>

#include "DeliveryThread.h"
#include "Payload.h"
#include "PrefixRules.h"
#include "Refusal.h"
#include "VersionedLayout.h"

namespace vrel::NatsBridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bridges::ExportQueue;

constexpr std::size_t takeAtOnce = 256;
// At stop: the longest the servers may take to remove a consumer whose
// name was made at random (unanswered, they remove it once it is idle).
constexpr auto retireWait = 1000ms;
// The stream's refusals are reported at most this often.
constexpr auto refusalReportEvery = 1000ms;

#define TMB_NATS_OFFSET_ONE(name) offsetof(vrel_NatsBridge_Counters, name),
static_assert(Bridges::followsLayout({TMB_NATS_COUNTERS(TMB_NATS_OFFSET_ONE)},
                                     offsetof(vrel_NatsBridge_Counters, exported),
                                     offsetof(vrel_NatsBridge_Counters, queued)),
              "TMB_NATS_COUNTERS must name every tally of vrel_NatsBridge_Counters before queued, in its order");
#undef TMB_NATS_OFFSET_ONE

// After sending, the send thread watches for the next export, awake, for
// twice the last interval between its rounds when that was under
// `longestWatch`, yielding its processor between looks: a wake-up through
// the pipe costs tens of microseconds once the thread sleeps. So messages
// up to 1 ms apart (1,000 msg/s and more) keep it awake, up to one
// processor while such traffic lasts; it sleeps after at most 1 ms without
// one, and sparser traffic and an idle bridge cost no watching.
constexpr auto longestWatch = std::chrono::microseconds(1000);

ConnectionSettings connectionSettings(const Settings& s) {
    ConnectionSettings c;
    c.urls = s.urls;
    c.name = s.clientName;
    c.pingInterval = s.pingInterval;
    c.reconnectWait = s.reconnectWait;
    c.reconnectBufferBytes = s.reconnectBufferBytes;
    c.pendingMessages = s.pendingMessages;
    c.sendAsap = s.sendAsap;
    return c;
}

JetStreamSettings jetStreamSettings(const Settings& s) {
    JetStreamSettings j;
    j.stream = s.streamName;
    j.subjectNamespace = s.subjectNamespace;
    j.replicas = s.streamReplicas;
    j.duplicateWindow = s.duplicateWindow;
    j.origin = Bridges::ImportRegistry::origin();
    // A made-up name is this bridge's alone: bridges of one process on one
    // stream sharing a consumer would each get only part of the messages.
    static std::atomic<std::uint64_t> madeUpNames{0};  // relaxed: a unique number, no partner
    j.durable = s.durableName ? *s.durableName
                              : "tarnwell-" + j.origin + "-" +
                                    std::to_string(madeUpNames.fetch_add(1, std::memory_order_relaxed) + 1);
    j.durableMadeUp = !s.durableName;
    j.consume = !s.importPrefixes.empty();
    j.ackWait = s.ackWait;
    j.forgetConsumerAfter = s.forgetConsumerAfter;
    j.resendCapacity = s.resendCapacity;
    return j;
}

void nameThisThread(const char* name) noexcept { pthread_setname_np(pthread_self(), name); }

// A write to a socket whose peer is gone (a killed node) raises SIGPIPE,
// which ends a process by default, and a library must not change the
// host's signal handling. SIGPIPE is blocked instead in every thread that
// may write to libnats's sockets: the bridge's own, and libnats's, which
// inherit the mask of the thread that makes the connection. A SIGPIPE
// raised meanwhile on the calling thread is taken before the mask goes back.
class SigpipeBlocked {
public:
    SigpipeBlocked() noexcept {
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    }
    ~SigpipeBlocked() {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1 && sigismember(&previous, SIGPIPE) == 0) {
            const timespec now{0, 0};
            sigtimedwait(&pipeOnly, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t pipeOnly{};
    sigset_t previous{};
};

// For the bridge's own threads, for their whole life.
void blockSigpipeForGood() noexcept {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
}

}  // namespace

namespace {

// The durable names this process's bridges hold, by nodes, stream and name.
std::mutex claimsMutex;
std::set<std::string> claims;  // guarded by claimsMutex

std::string claimKey(const Settings& s) {
    if (!s.jetStream || !s.durableName) return {};
    return s.endpoint() + '\n' + s.streamName + '\n' + *s.durableName;
}

}  // namespace

Bridge::DurableClaim::DurableClaim(const Settings& settings) : key(claimKey(settings)) {
    if (key.empty()) return;
    const std::lock_guard lock(claimsMutex);
    if (!claims.insert(key).second) {
        throw Bridges::Refusal("another bridge of this process uses the durable name \"" + *settings.durableName +
                               "\" on stream " + settings.streamName +
                               " already: a consumer hands each message to one of the bridges that fetch from it; "
                               "give each bridge a name of its own");
    }
}

Bridge::DurableClaim::~DurableClaim() {
    if (key.empty()) return;
    const std::lock_guard lock(claimsMutex);
    claims.erase(key);
}

Bridge::Bridge(Settings settingsIn)
    : settings(std::move(settingsIn)),
      status(settings.statusCallback, settings.statusUserData),
      mapping(settings.subjectNamespace, settings.maxSubjectBytes),
      membership({settings.endpoint(), settings.subjectNamespace, settings.exportPrefixes, settings.importPrefixes},
                 settings.importMaxPending, settings.maxIncomingBytes),
      durableClaim(settings),
      queue(settings.queueMaxMessages, settings.queueMaxBytes, settings.dropPolicy),
      connection(connectionSettings(settings), *this) {
    {
        const SigpipeBlocked blocked;  // libnats's threads are made here and keep the mask
        connection.open();             // returns at once when no node answers; libnats goes on trying
        if (settings.jetStream) {
            jetStream = std::make_unique<JetStreamLink>(connection, jetStreamSettings(settings));
        } else {
            std::vector<std::string> subjects;
            for (const std::string& prefix : settings.importPrefixes) {
                for (std::string& subject : mapping.subscriptions(prefix)) subjects.push_back(std::move(subject));
            }
            connection.subscribe(subjects);
        }
    }
    // After the registry's own subscriber (LocalSubscriber.h); removed by
    // its destructor if a thread cannot start.
    local.start(settings.exportPrefixes);
    sender = std::thread([this] { sendLoop(); });
    if (jetStream) {
        try {
            fetcher = std::thread([this] { fetchLoop(); });
        } catch (...) {
            stopRequested.store(true);
            wake.signal();
            sender.join();
            throw;
        }
    }
}

Bridge::~Bridge() { static_cast<void>(stop(0ms, nullptr)); }

void Bridge::exportLocal(void* self, const char* topicText, const char* data1, const char* data2) noexcept {
    auto& bridge = *static_cast<Bridge*>(self);
    try {
        if (bridge.membership.registry->deliveringImport()) {
            add(bridge.counters.echoesSuppressed);
            return;
        }
        const std::string_view topic(topicText);
        ExportQueue::Item item;
        item.bytes.reserve(bridge.settings.subjectNamespace.size() + topic.size() * 3 / 2 + std::strlen(data1) +
                           std::strlen(data2) + 8);
        if (!bridge.mapping.toSubject(topic, item.bytes)) {
            add(bridge.counters.unmappableOut);
            return;
        }
        item.topicSize = item.bytes.size();
        item.bytes += '\0';
        Bridges::appendPayload(data1, data2, item.bytes);
        bool wakeUp = false;
        if (const std::size_t dropped = bridge.queue.push(std::move(item), wakeUp); dropped != 0) {
            add(bridge.counters.droppedQueueFull, dropped);
        }
        bridge.pushes.fetch_add(1, std::memory_order_relaxed);
        if (wakeUp) bridge.wake.signal();
    } catch (...) {
        add(bridge.counters.droppedQueueFull);  // no memory for the copy
    }
}

void Bridge::onMessage(const ReceivedMessage& message) noexcept { import(message); }

void Bridge::import(const ReceivedMessage& message) noexcept {
    if (message.origin == Bridges::ImportRegistry::origin()) {
        // Sent by a bridge of this process (another connection, or JetStream).
        add(counters.ownTrafficIgnored);
        return;
    }
    if (message.subject.size() + message.payload.size() > settings.maxIncomingBytes) {
        add(counters.droppedIncoming);
        return;
    }
    try {
        std::string local;
        if (!mapping.toTopic(message.subject, local)) {
            add(counters.unmappableIn);
            return;
        }
        if (settings.jetStream && !Bridges::coveredByAny(local, settings.importPrefixes)) {
            // The consumer takes the whole namespace, and this bridge
            // imports part of it: not its own, not counted.
            return;
        }
        switch (membership.publish(local, message.payload, settings.importPrefixes)) {
            case Bridges::Membership::Imported::yes:
                add(counters.imported);
                return;
            case Bridges::Membership::Imported::unmappable:
                add(counters.unmappableIn);
                return;
            case Bridges::Membership::Imported::dropped:
                add(counters.droppedIncoming);
                return;
        }
    } catch (...) {
        add(counters.droppedIncoming);
    }
}

void Bridge::onEvent(ConnectionEvent event, std::string_view detail) noexcept {
    try {
        switch (event) {
            case ConnectionEvent::connected:
                counters.connected.store(true, std::memory_order_relaxed);
                status.report(vrel_NatsBridge_Connected, "connected to " + std::string(detail));
                return;
            case ConnectionEvent::disconnected:
                counters.connected.store(false, std::memory_order_relaxed);
                status.report(vrel_NatsBridge_Disconnected, "connection lost; reconnecting");
                return;
            case ConnectionEvent::reconnected:
                counters.connected.store(true, std::memory_order_relaxed);
                status.report(vrel_NatsBridge_Reconnected, "reconnected to " + std::string(detail));
                return;
            case ConnectionEvent::closed:
                counters.connected.store(false, std::memory_order_relaxed);
                status.report(vrel_NatsBridge_Closed, "connection closed for good: " + std::string(detail));
                return;
        }
    } catch (...) {
        // No memory for the text: the event is not reported.
    }
}

void Bridge::sendTaken(std::deque<ExportQueue::Item>& taken) {
    while (!taken.empty()) {
        ExportQueue::Item& item = taken.front();
        const char* const subject = item.topic();  // the item holds a zero byte after the subject
        if (jetStream) {
            switch (jetStream->publish(subject, item.payload())) {
                case JetStreamLink::Outcome::queued:
                    break;  // counted as exported once the stream has it
                case JetStreamLink::Outcome::tooLarge:
                    add(counters.unmappableOut);
                    break;
                case JetStreamLink::Outcome::bufferFull:
                    break;  // counted by the link (refusedBufferFull), read into droppedDisconnected
            }
        } else {
            switch (connection.publish(subject, item.payload(), Bridges::ImportRegistry::origin())) {
                case PublishResult::sent:
                    add(counters.exported);
                    break;
                case PublishResult::tooLarge:
                    add(counters.unmappableOut);
                    break;
                case PublishResult::bufferFull:
                case PublishResult::failed:
                    add(counters.droppedDisconnected);
                    break;
            }
        }
        taken.pop_front();
    }
}

bool Bridge::drained() const { return queue.size() == 0 && (!jetStream || jetStream->unsettled() == 0); }

void Bridge::sendLoop() noexcept {
    nameThisThread("Tarnwell/NATS");
    blockSigpipeForGood();
    std::deque<ExportQueue::Item> taken;
    Clock::time_point lastRound{};
    Clock::duration lastInterval = Clock::duration::max();
    for (;;) {
        try {
            if (stopRequested.load()) {
                const auto until = Clock::time_point(Clock::duration(drainUntil.load(std::memory_order_relaxed)));
                if (drained() || Clock::now() >= until) break;
            }
            if (queue.take(taken, takeAtOnce) != 0) {
                const Clock::time_point now = Clock::now();
                lastInterval = now - lastRound;
                lastRound = now;
            }
            sendTaken(taken);
            if (jetStream) {
                jetStream->resendDue();
                reportRefusals(false);
            }
            if (queue.size() != 0) continue;
            if (lastInterval < longestWatch && !stopRequested.load() && awaitExport(lastRound + 2 * lastInterval)) {
                continue;
            }
            // Sleep until an export wakes us, or for a JetStream re-send.
            const int waitMs = stopRequested.load() ? 5 : (jetStream ? 20 : 200);
            if (queue.requestWakeUp()) {
                pollfd readable{wake.readEnd(), POLLIN, 0};
                poll(&readable, 1, waitMs);
                queue.cancelWakeUp();
                wake.drain();
            }
        } catch (...) {
            // No memory for a subject: what was taken is lost, counted.
            add(counters.droppedDisconnected, taken.size());
            taken.clear();
        }
    }
    add(counters.droppedAtStop, queue.discard());
    if (jetStream) {
        add(counters.droppedAtStop, jetStream->unsettled());
        try {
            reportRefusals(true);
        } catch (...) {
            // No memory for the words: the counter still has them.
        }
    }
}

void Bridge::reportRefusals(bool atEnd) {
    const std::uint64_t refused = jetStream->counters().refusedByStream;
    if (refused == refusalsReported) return;
    const Clock::time_point now = Clock::now();
    if (!atEnd && refusalsReported != 0 && now - refusalReportedAt < refusalReportEvery) return;
    const std::uint64_t fresh = refused - refusalsReported;
    refusalsReported = refused;
    refusalReportedAt = now;
    status.report(vrel_NatsBridge_StreamRefused, std::to_string(fresh) + " publish" + (fresh == 1 ? "" : "es") +
                                                     " refused by stream " + settings.streamName + " (" +
                                                     std::to_string(refused) +
                                                     " so far), not sent again: " + jetStream->lastRefusal());
}

bool Bridge::awaitExport(Clock::time_point until) const noexcept {
    const std::uint64_t seen = pushes.load(std::memory_order_relaxed);
    while (Clock::now() < until) {
        if (pushes.load(std::memory_order_relaxed) != seen) return true;
        std::this_thread::yield();
    }
    return false;
}

void Bridge::fetchLoop() noexcept {
    nameThisThread("Tarnwell/NATSin");
    blockSigpipeForGood();
    std::string reason;
    std::string reported;
    bool wasReady = false;
    while (!stopRequested.load()) {
        try {
            if (!jetStream->prepared()) {
                if (wasReady) {
                    wasReady = false;
                    status.report(vrel_NatsBridge_NotReady, "JetStream consumer of stream " + settings.streamName +
                                                                " gone (removed by the servers); making it again");
                }
                if (jetStream->prepare(reason)) {
                    status.report(vrel_NatsBridge_Connected,
                                  "JetStream ready: stream " + settings.streamName +
                                      (settings.importPrefixes.empty() ? " (nothing to import: no consumer)"
                                                                       : " and this bridge's consumer"));
                    if (settings.importPrefixes.empty()) return;  // nothing to fetch
                    wasReady = true;
                    reported.clear();
                } else {
                    if (reason != reported) status.report(vrel_NatsBridge_NotReady, "JetStream not ready: " + reason);
                    reported = reason;
                    std::this_thread::sleep_for(200ms);
                }
                continue;
            }
            jetStream->fetch(100ms, [this](const ReceivedMessage& message) { import(message); });
            // Pulls unanswered (NotReady), answered again or the consumer made again (Connected).
            std::string notice;
            bool trouble = false;
            while (jetStream->takeNotice(notice, trouble)) {
                status.report(trouble ? vrel_NatsBridge_NotReady : vrel_NatsBridge_Connected, notice);
            }
            if (!jetStream->prepared()) reported.clear();  // its inbox closed: prepared afresh
        } catch (...) {
            std::this_thread::sleep_for(100ms);
        }
    }
}

vrel_NatsBridge_Ret Bridge::stop(std::chrono::milliseconds drain, vrel_NatsBridge_Counters* finalCounters) noexcept {
    // The refusals first, reading nothing that a stop on another thread
    // writes: at the Stopped event `stopped` is set already, and a stop
    // from inside it returned success and the bridge was freed twice.
    if (Bridges::insideStatusCallback() || Bridges::onLocalDeliveryThread() || inForkedChild()) {
        return vrel_NatsBridge_Ret_Refused;
    }
    if (stopped) return vrel_NatsBridge_Ret_Success;
    const auto self = std::this_thread::get_id();
    if (self == sender.get_id() || self == fetcher.get_id()) return vrel_NatsBridge_Ret_Refused;
    const Clock::time_point deadline = Clock::now() + drain;
    local.awaitQuiet(deadline, [this] { return queue.size() == 0; });
    local.remove();
    drainUntil.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    stopRequested.store(true);
    wake.signal();
    if (sender.joinable()) sender.join();
    if (fetcher.joinable()) fetcher.join();
    std::string ending = "stopped";
    if (jetStream) {
        // Counted before the link goes: what the stream stored.
        const JetStreamCounters j = jetStream->counters();
        counters.exported.store(j.stored, std::memory_order_relaxed);
        jetStreamFinal = j;
        try {
            ending += "; " + jetStream->retire(retireWait);
        } catch (...) {
            // No memory for the words: the consumer's fate goes unsaid.
        }
        jetStream.reset();
    }
    const ConnectionCounters c = connection.counters();
    connection.close();
    connectionFinal = c;
    stopped = true;
    counters.connected.store(false, std::memory_order_relaxed);
    status.report(vrel_NatsBridge_Stopped, ending);
    if (finalCounters != nullptr) readCounters(*finalCounters);
    return vrel_NatsBridge_Ret_Success;
}

void Bridge::readCounters(vrel_NatsBridge_Counters& out) const noexcept {
    vrel_NatsBridge_Counters to{};
    to.size = sizeof to;
    to.connected = counters.connected.load(std::memory_order_relaxed) ? 1 : 0;
    const Counters& from = counters;
    TMB_NATS_BRIDGE_COUNTERS(TMB_TALLY_COPY)
    const ConnectionCounters c = stopped ? connectionFinal : connection.counters();
    std::optional<JetStreamCounters> j;
    if (!stopped && jetStream) j = jetStream->counters();
    if (stopped && jetStreamFinal) j = jetStreamFinal;
    if (j) {
        to.exported = j->stored;
        to.droppedDisconnected += j->refusedBufferFull;
        to.ownTrafficIgnored += j->ownDropped;
        to.resent = j->resent;
        to.duplicatesDropped = j->duplicatesDropped;
        to.refusedByStream = j->refusedByStream;
        to.beyondSeenWindow = j->beyondWindow;
        to.lostInStream = j->lostInStream;
    }
    to.slowConsumerDrops = c.slowConsumerDrops;
    to.disconnects = c.disconnects;
    to.reconnects = c.reconnects;
    to.queued = queue.size();
    Bridges::writeLayout(to, out);
}

}  // namespace vrel::NatsBridge
