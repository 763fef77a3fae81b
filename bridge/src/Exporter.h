// The bridge's local subscriber: runs on the local broker's delivery thread
// for every message under an export prefix. It leaves out the imports of
// the process's bridges (ImportRegistry.h), maps what is to go out and
// hands it to the export queue. It never waits for the network and calls
// no host code.
#pragma once

namespace vrel::MqttBridge {

// A vrel_MessageBroker_Callback; `userData` is the bridge's Shared.
void exportLocalMessage(void* userData, const char* topic, const char* data1, const char* data2) noexcept;

// Whether the calling thread is the local delivery thread, as far as the
// bridge has seen it run (see Bridge::stop).
bool onLocalDeliveryThread() noexcept;

}  // namespace vrel::MqttBridge
