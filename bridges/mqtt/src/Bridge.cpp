/*
 * Builds a running bridge from checked settings and takes it down again in a fixed order.
 * Construction wires the parts together, subscribes locally, then starts the thread that runs the
 * MQTT connection. Stopping lets queued exports drain, removes the local subscriber, then ends and
 * joins that thread, all against one deadline. libmosquitto's set-up and clean-up are serialised
 * across bridges by one mutex.
 */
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
    // 36 characters of UUID text and the closing NUL.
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

// Members initialise in the order the class declares them, so membership reads settingsIn before
// settings moves from it; everything after must use settings.
Bridge::Bridge(Settings settingsIn)
    : membership(
          {settingsIn.endpoint(), settingsIn.topicNamespace, settingsIn.exportPrefixes, settingsIn.importPrefixes},
          settingsIn.importMaxPending, settingsIn.maxIncomingBytes),
      settings(std::move(settingsIn)),
      mapping(settings.topicNamespace, settings.maxTopicLevels),
      queue(settings.queueMaxMessages, settings.queueMaxBytes, settings.dropPolicy),
      exporter(settings, mapping, queue, *membership.registry, counters, wake),
      importer(settings, mapping, membership, counters),
      connection(settings, queue, counters, wake, importer,
                 settings.clientId ? *settings.clientId : clientIdFrom(settings.clientIdStem)) {
    // After the registry's own subscriber (LocalSubscriber.h); removed by
    // its destructor if the thread cannot start.
    local.start(settings.exportPrefixes);
    network = std::thread([this] { connection.run(); });
}

Bridge::~Bridge() { static_cast<void>(stop(std::chrono::milliseconds(0), nullptr)); }

vrel_MqttBridge_Ret Bridge::stop(std::chrono::milliseconds drain, vrel_MqttBridge_Counters* finalCounters) noexcept {
    if (stopped) return vrel_MqttBridge_Ret_Success;
    // Joining the network thread from itself would deadlock, so such calls are refused before
    // anything changes.
    if (std::this_thread::get_id() == network.get_id() || onLocalDeliveryThread() || Bridges::insideStatusCallback()) {
        return vrel_MqttBridge_Ret_Refused;
    }
    const auto deadline = std::chrono::steady_clock::now() + drain;
    // The subscriber is still in place here, so the wait needs both the queue and the connection's
    // unfinished messages at zero.
    local.awaitQuiet(deadline, [this] { return queue.size() == 0 && connection.unfinished() == 0; });
    local.remove();
    // Only what the wait left over is passed on, rounded up: 499.8 ms becomes 500, a passed
    // deadline 0.
    connection.requestStop(std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                                      deadline - std::chrono::steady_clock::now())));
    if (network.joinable()) network.join();
    stopped = true;
    // Read after the join, when neither thread can still add to the tallies.
    if (finalCounters != nullptr) readCounters(*finalCounters);
    return vrel_MqttBridge_Ret_Success;
}

void Bridge::readCounters(vrel_MqttBridge_Counters& out) const noexcept { counters.copyTo(out, queue.size()); }

}  // namespace vrel::MqttBridge
