#include "Bridge.h"

#include <mosquitto.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Exporter.h"
#include "SharedParts.h"
#include "StatusCallback.h"

namespace vrel::MqttBridge {
namespace {

// libmosquitto counts its initialisations without a lock of its own.
std::mutex libraryMutex;

std::string clientIdFrom(const std::string& stem) {
    char uuid[37];
    if (vrel_MessageBroker_makeUUIDv4(uuid) != vrel_MessageBroker_Ret_Success) {
        throw std::runtime_error("no random client id: the UUID source failed");
    }
    return stem + "-" + uuid;
}

}  // namespace

LibraryUse::LibraryUse() {
    const std::lock_guard lock(libraryMutex);
    if (mosquitto_lib_init() != MOSQ_ERR_SUCCESS) throw std::runtime_error("libmosquitto cannot be initialised");
}

LibraryUse::~LibraryUse() {
    const std::lock_guard lock(libraryMutex);
    mosquitto_lib_cleanup();
}

Bridge::Bridge(Settings settingsIn)
    : membership({settingsIn.endpoint(), settingsIn.topicNamespace, settingsIn.exportPrefixes, settingsIn.importPrefixes},
                 settingsIn.importMaxPending, settingsIn.maxIncomingBytes),
      settings(std::move(settingsIn)),
      mapping(settings.topicNamespace, settings.maxTopicLevels),
      queue(settings.queueMaxMessages, settings.queueMaxBytes, settings.dropPolicy),
      exporter(settings, mapping, queue, *membership.registry, counters, wake),
      importer(settings, mapping, membership, counters),
      connection(settings, queue, counters, wake, importer,
                 settings.clientId ? *settings.clientId : clientIdFrom(settings.clientIdStem)) {
    // Made after the registry's own subscriber, so called after it for
    // every message (ImportRegistry.h).
    const vrel_MessageBroker_Ret created = vrel_MessageBroker_createSubscriber(&local, &Exporter::deliver, &exporter);
    if (created == vrel_MessageBroker_Ret_Failure) {
        throw Refusal("no local broker: call vrel_MessageBroker_init before starting a bridge");
    }
    if (created != vrel_MessageBroker_Ret_Success) throw std::runtime_error("cannot create the local subscriber");
    subscribed = true;
    try {
        for (const std::string& prefix : settings.exportPrefixes) {
            if (vrel_MessageBroker_subscribe(&local, prefix.c_str()) != vrel_MessageBroker_Ret_Success) {
                throw std::runtime_error("cannot subscribe the local subscriber to \"" + prefix + "\"");
            }
        }
        network = std::thread([this] { connection.run(); });
    } catch (...) {
        removeLocalSubscriber();
        throw;
    }
}

Bridge::~Bridge() { static_cast<void>(stop(std::chrono::milliseconds(0), nullptr)); }

void Bridge::removeLocalSubscriber() noexcept {
    if (!subscribed) return;
    // On a host thread this waits for the delivery in hand: afterwards no
    // export callback runs. Result 1 means the local broker is gone
    // already, and its subscribers with it.
    vrel_MessageBroker_destroySubscriber(&local);
    subscribed = false;
}

vrel_MqttBridge_Ret Bridge::stop(std::chrono::milliseconds drain, vrel_MqttBridge_Counters* finalCounters) noexcept {
    if (stopped) return vrel_MqttBridge_Ret_Success;
    if (std::this_thread::get_id() == network.get_id() || onLocalDeliveryThread() ||
        Bridges::insideStatusCallback()) {
        return vrel_MqttBridge_Ret_Refused;
    }
    const auto deadline = std::chrono::steady_clock::now() + drain;
    awaitQuiet(deadline);
    removeLocalSubscriber();
    connection.requestStop(std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                                      deadline - std::chrono::steady_clock::now())));
    if (network.joinable()) network.join();
    stopped = true;
    if (finalCounters != nullptr) readCounters(*finalCounters);
    return vrel_MqttBridge_Ret_Success;
}

// Messages published before stop may still wait in the local broker's queue:
// the subscriber stays until everything handed over is sent and no new
// message has come for a moment, or until the deadline.
void Bridge::awaitQuiet(std::chrono::steady_clock::time_point deadline) noexcept {
    constexpr std::chrono::milliseconds quietFor{50};
    constexpr std::chrono::milliseconds step{5};
    std::uint64_t calls = exporter.calls();
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        const std::uint64_t now = exporter.calls();
        const bool idle = queue.size() == 0 && connection.unfinished() == 0;
        if (now != calls || !idle) {
            calls = now;
            quietSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quietSince >= quietFor) {
            return;
        }
        std::this_thread::sleep_for(step);
    }
}

void Bridge::readCounters(vrel_MqttBridge_Counters& out) const noexcept { counters.copyTo(out, queue.size()); }

}  // namespace vrel::MqttBridge
