// The bridge's way in, the mirror of Exporter: a message from MQTT, checked
// against the bounds, mapped to its local topic and strings, and published
// into the local broker through the process's import registry, which
// records it first so that no bridge of the process exports it again.
// Runs on the network thread only. Knows nothing of the transport: the
// connection says whether the message carries this process's origin id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Counters.h"
#include "Membership.h"
#include "Settings.h"
#include "SharedParts.h"
#include "TopicMapping.h"

namespace vrel::MqttBridge {

class Importer {
public:
    Importer(const Settings& settings, const TopicMapping& mapping, Bridges::Membership& membership,
             Counters& counters) noexcept;

    // The MQTT filters that bring in the import prefixes, one each.
    std::vector<std::string> filters() const;

    // One message from the MQTT side. `fromThisProcess`: it carries this
    // process's origin id, so it left this local broker already.
    void import(std::string_view topic, std::string_view payload, bool fromThisProcess);

private:
    const Settings& settings;
    const TopicMapping& mapping;
    Bridges::Membership& membership;
    Counters& counters;
    std::string localMessage;  // reused: topic, data1 and data2, each with its zero byte
};

}  // namespace vrel::MqttBridge
