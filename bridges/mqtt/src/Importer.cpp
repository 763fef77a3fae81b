#include "Importer.h"

#include "SharedParts.h"

namespace vrel::MqttBridge {

Importer::Importer(const Settings& settings, const TopicMapping& mapping, ImportRegistry& registry,
                   EchoFilter::Owner owner, Counters& counters) noexcept
    : settings(settings), mapping(mapping), registry(registry), owner(owner), counters(counters) {}

std::vector<std::string> Importer::filters() const {
    std::vector<std::string> out;
    for (const std::string& prefix : settings.importPrefixes) out.push_back(mapping.importFilter(prefix));
    return out;
}

void Importer::import(std::string_view topic, std::string_view payload, bool fromThisProcess) {
    if (fromThisProcess) {
        // Another bridge of this process sent it (No Local keeps a bridge's
        // own away): the local broker had it first.
        Counters::add(counters.ownTrafficIgnored);
        return;
    }
    if (topic.size() + payload.size() > settings.maxIncomingBytes) {
        Counters::add(counters.droppedIncoming);
        return;
    }
    std::string_view local;
    std::string_view data1;
    std::string_view data2;
    // A resumed session may hold subscriptions of an earlier configuration:
    // only what the import prefixes cover comes in.
    if (!mapping.toLocal(topic, local) || !coveredByAny(local, settings.importPrefixes) ||
        !decodePayload(payload, data1, data2)) {
        Counters::add(counters.unmappableIn);
        return;
    }
    // Zero-terminated copies for the local broker, in one buffer.
    localMessage.clear();
    localMessage.append(local).append(1, '\0').append(data1).append(1, '\0').append(data2).append(1, '\0');
    const std::string_view localTopic(localMessage.data(), local.size());
    const std::string_view localData1(localTopic.data() + local.size() + 1, data1.size());
    const std::string_view localData2(localData1.data() + data1.size() + 1, data2.size());
    switch (registry.publish(owner, localTopic, localData1, localData2)) {
        case ImportRegistry::Published::yes:
            Counters::add(counters.imported);
            return;
        case ImportRegistry::Published::tooFarBehind:  // the local broker is behind
        case ImportRegistry::Published::failed:
            Counters::add(counters.droppedIncoming);
            return;
    }
}

}  // namespace vrel::MqttBridge
