#include "Exporter.h"

#include <cstring>
#include <string_view>

#include "SharedParts.h"

namespace vrel::MqttBridge {
Exporter::Exporter(const Settings& settings, const TopicMapping& mapping, ExportQueue& queue,
                   const ImportRegistry& registry, Counters& counters, WakePipe& wake) noexcept
    : settings(settings), mapping(mapping), queue(queue), registry(registry), counters(counters), wake(wake) {}

void Exporter::deliver(void* self, const char* topic, const char* data1, const char* data2) noexcept {
    static_cast<Exporter*>(self)->exportMessage(topic, data1, data2);
}

void Exporter::exportMessage(const char* topicText, const char* data1, const char* data2) noexcept {
    const std::string_view topic(topicText);
    try {
        // The subscriber holds the export prefixes only: everything here
        // goes out, but an import of any bridge of the process, which the
        // registry's subscriber recognised just before for this message.
        if (registry.deliveringImport()) {
            Counters::add(counters.echoesSuppressed);
            return;
        }
        ExportQueue::Item item;
        // One allocation: "P/L", NUL, data1, NUL, data2.
        item.bytes.reserve(settings.topicNamespace.size() + topic.size() + std::strlen(data1) + std::strlen(data2) + 3);
        if (mapping.toMqtt(topic, item.bytes) != Unmappable::none) {
            Counters::add(counters.unmappableOut);
            return;
        }
        item.topicSize = item.bytes.size();
        item.bytes += '\0';
        appendPayload(data1, data2, item.bytes);
        bool wakeUp = false;
        const bool connected = counters.connected.load(std::memory_order_relaxed);
        if (const std::size_t dropped = queue.push(std::move(item), wakeUp); dropped != 0) {
            Counters::add(connected ? counters.droppedQueueFull : counters.droppedDisconnected, dropped);
        }
        if (wakeUp) wake.signal();
    } catch (...) {
        // No memory for the copy: the message is lost to MQTT, counted as a
        // drop; the delivery thread goes on.
        Counters::add(counters.droppedQueueFull);
    }
}

}  // namespace vrel::MqttBridge
