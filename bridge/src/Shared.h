// What the bridge's two sides share: the local delivery thread, which hands
// outgoing messages over, and the network thread, which sends them and
// brings messages in. Built before either starts, destroyed after both
// have stopped using it.
#pragma once

#include "Counters.h"
#include "EchoFilter.h"
#include "ExportQueue.h"
#include "Settings.h"
#include "TopicMapping.h"
#include "WakePipe.h"

namespace vrel::MqttBridge {

struct Shared {
    explicit Shared(Settings settingsIn)
        : settings(std::move(settingsIn)),
          mapping(settings.topicNamespace, settings.maxTopicLevels),
          queue(settings.queueMaxMessages, settings.queueMaxBytes, settings.dropPolicy),
          echo(settings.importMaxPending, std::size_t{settings.importMaxPending} * 256 + settings.maxIncomingBytes) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    const Settings settings;
    const TopicMapping mapping;
    ExportQueue queue;
    EchoFilter echo;
    Counters counters;
    WakePipe wake;
};

}  // namespace vrel::MqttBridge
