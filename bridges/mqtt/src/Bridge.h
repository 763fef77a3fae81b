// One running bridge: its parts, each given only the others it uses; the
// MQTT connection on its thread; and the local subscriber that feeds the
// export queue through the exporter. The parts that know no MQTT (settings,
// mapping, queue, counters, exporter, importer, the registry) are what a
// bridge over another transport would reuse.
//
// Lifetimes: the local subscriber goes first at stop (after which no export
// callback runs), then the network thread, then the rest.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "Counters.h"
#include "Exporter.h"
#include "Importer.h"
#include "LocalSubscriber.h"
#include "Membership.h"
#include "MqttConnection.h"
#include "Settings.h"
#include "SharedParts.h"
#include "TarnwellMessageBroker.h"
#include "TarnwellMqttBridge.h"
#include "TopicMapping.h"

namespace vrel::MqttBridge {

// Keeps libmosquitto initialised while any bridge lives.
class LibraryUse {
public:
    LibraryUse();
    ~LibraryUse();
    LibraryUse(const LibraryUse&) = delete;
    LibraryUse& operator=(const LibraryUse&) = delete;
};

class Bridge {
public:
    // Starts everything. Throws Refusal when the settings or the situation
    // make it impossible (no local broker, an unreadable certificate, a path
    // another bridge carries), and other exceptions for failures; nothing is
    // left running then.
    explicit Bridge(Settings settings);
    // Stops without draining if stop() was not called.
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Refused (nothing done) on the local delivery thread or the bridge's own.
    vrel_MqttBridge_Ret stop(std::chrono::milliseconds drain, vrel_MqttBridge_Counters* finalCounters) noexcept;

    void readCounters(vrel_MqttBridge_Counters& out) const noexcept;

private:
    LibraryUse library;
    Bridges::Membership membership;
    const Settings settings;
    const TopicMapping mapping;
    ExportQueue queue;
    Counters counters;
    WakePipe wake;
    Exporter exporter;
    Importer importer;
    MqttConnection connection;
    Bridges::LocalSubscriber local{&Exporter::deliver, &exporter};
    bool stopped = false;
    std::thread network;  // last: runs once everything above exists
};

}  // namespace vrel::MqttBridge
