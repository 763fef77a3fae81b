// What the bridge's two sides share: the local delivery thread, which hands
// outgoing messages over, and the network thread, which sends them and
// brings messages in. Built before either starts, destroyed after both
// have stopped using it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Counters.h"
#include "EchoFilter.h"
#include "ExportQueue.h"
#include "ImportRegistry.h"
#include "Settings.h"
#include "TopicMapping.h"
#include "WakePipe.h"

namespace vrel::MqttBridge {

struct Shared {
    Shared(Settings settingsIn, std::shared_ptr<ImportRegistry> registryIn, EchoFilter::Owner ownerIn)
        : settings(std::move(settingsIn)),
          mapping(settings.topicNamespace, settings.maxTopicLevels),
          queue(settings.queueMaxMessages, settings.queueMaxBytes, settings.dropPolicy),
          registry(std::move(registryIn)),
          owner(ownerIn) {}
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    const Settings settings;
    const TopicMapping mapping;
    ExportQueue queue;
    // Shared with every bridge of the process; this bridge's imports are
    // recorded there as `owner`'s.
    const std::shared_ptr<ImportRegistry> registry;
    const EchoFilter::Owner owner;
    Counters counters;
    WakePipe wake;
    // Export callbacks so far (relaxed: stop only watches it change), and
    // what the network thread has taken but not finished (relaxed: a
    // reading for stop, updated once per pass of its loop).
    std::atomic<std::uint64_t> exportCalls{0};
    std::atomic<std::size_t> inFlight{0};
};

}  // namespace vrel::MqttBridge
