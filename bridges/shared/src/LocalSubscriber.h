// A bridge's subscriber to the local broker on its export prefixes. Made
// after the registry's own subscriber, so called after it for every
// message (ImportRegistry.h); each call is counted and notes the local
// delivery thread (DeliveryThread.h) before the message goes to the
// bridge's callback, on that thread.
//
// At stop the bridge first waits for quiet (awaitQuiet), then removes the
// subscriber: after that no callback runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "TarnwellMessageBroker.h"

namespace vrel::Bridges {

class LocalSubscriber {
public:
    // `deliver(self, ...)` is the bridge's; both outlive this.
    LocalSubscriber(vrel_MessageBroker_Callback deliver, void* self) noexcept : deliver(deliver), self(self) {}
    // remove().
    ~LocalSubscriber();
    LocalSubscriber(const LocalSubscriber&) = delete;
    LocalSubscriber& operator=(const LocalSubscriber&) = delete;

    // Creates the subscriber and subscribes it to every prefix. Throws
    // Refusal without a local broker and std::runtime_error when the local
    // broker refuses; nothing is left subscribed then. Once.
    void start(const std::vector<std::string>& prefixes);

    // On a host thread this waits for the delivery in hand: afterwards no
    // callback runs. Idempotent; not on the local delivery thread.
    void remove() noexcept;

    // Messages published before stop may still wait in the local broker's
    // queue: returns once `idle()` (what was handed over is sent) holds and
    // no call has come for a moment, or at the deadline.
    void awaitQuiet(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& idle) const noexcept;

private:
    static void call(void* subscriber, const char* topic, const char* data1, const char* data2) noexcept;

    const vrel_MessageBroker_Callback deliver;
    void* const self;
    vrel_MessageBroker_Subscriber subscriber{};
    bool subscribed = false;  // the owner's thread
    // Calls so far. Relaxed: awaitQuiet only watches it change.
    std::atomic<std::uint64_t> calls{0};
};

}  // namespace vrel::Bridges
