#include "Importer.h"

#include "SharedParts.h"

namespace vrel::MqttBridge {

Importer::Importer(const Settings& settings, const TopicMapping& mapping, Bridges::Membership& membership,
                   Counters& counters) noexcept
    : settings(settings), mapping(mapping), membership(membership), counters(counters) {}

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
    // A resumed session may hold subscriptions of an earlier configuration:
    // only what the import prefixes cover comes in (Membership::publish).
    if (!mapping.toLocal(topic, local)) {
        Counters::add(counters.unmappableIn);
        return;
    }
    localMessage.assign(local);
    switch (membership.publish(localMessage, payload, settings.importPrefixes)) {
        case Bridges::Membership::Imported::yes:
            Counters::add(counters.imported);
            return;
        case Bridges::Membership::Imported::unmappable:
            Counters::add(counters.unmappableIn);
            return;
        case Bridges::Membership::Imported::dropped:  // the local broker is behind
            Counters::add(counters.droppedIncoming);
            return;
    }
}

}  // namespace vrel::MqttBridge
