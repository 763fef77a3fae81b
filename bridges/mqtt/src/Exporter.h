// What the bridge's local subscriber (LocalSubscriber.h) hands each message
// to: runs on the local broker's delivery thread for every message under
// an export prefix. It leaves out the imports of the process's bridges
// (ImportRegistry.h), maps what is to go out and hands it to the export
// queue. It never waits for the network and calls no host code. The mirror
// of Importer.
#pragma once

#include "Counters.h"
#include "DeliveryThread.h"
#include "Settings.h"
#include "SharedParts.h"
#include "TopicMapping.h"

namespace vrel::MqttBridge {

class Exporter {
public:
    // All outlive it.
    Exporter(const Settings& settings, const TopicMapping& mapping, ExportQueue& queue, const ImportRegistry& registry,
             Counters& counters, WakePipe& wake) noexcept;

    // A vrel_MessageBroker_Callback; `self` is the Exporter.
    static void deliver(void* self, const char* topic, const char* data1, const char* data2) noexcept;

private:
    void exportMessage(const char* topic, const char* data1, const char* data2) noexcept;

    const Settings& settings;
    const TopicMapping& mapping;
    ExportQueue& queue;
    const ImportRegistry& registry;
    Counters& counters;
    WakePipe& wake;
};

// Whether the calling thread is the local delivery thread (DeliveryThread.h).
using Bridges::onLocalDeliveryThread;

}  // namespace vrel::MqttBridge
