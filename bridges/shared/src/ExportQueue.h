// Messages on their way out, between the local delivery thread (which must
// never wait for the network) and the bridge's network thread. Bounded in
// messages and bytes; when full, the drop policy decides which message goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace vrel::Bridges {

class ExportQueue {
public:
    // One message: its MQTT topic, a zero byte, and its payload, in one string.
    struct Item {
        std::string bytes;
        std::size_t topicSize = 0;
        const char* topic() const noexcept { return bytes.c_str(); }
        std::string_view payload() const noexcept { return std::string_view(bytes).substr(topicSize + 1); }
    };

    enum class Policy { dropNewest, dropOldest };

    ExportQueue(std::size_t maxMessages, std::size_t maxBytes, Policy policy);
    ExportQueue(const ExportQueue&) = delete;
    ExportQueue& operator=(const ExportQueue&) = delete;

    // The producer: queues the item, or drops by the policy, and returns
    // how many messages were dropped (the item itself with dropNewest, or
    // the oldest ones that made room). `wake` says whether the consumer
    // asked to be woken.
    std::size_t push(Item&& item, bool& wake);

    // The consumer: moves up to `most` items to `out`.
    std::size_t take(std::deque<Item>& out, std::size_t most);
    // Asks the next push to wake the consumer; false (and no request) when
    // items are waiting already, so it should not sleep.
    bool requestWakeUp();
    void cancelWakeUp();
    // Empties the queue and returns how many items it held.
    std::size_t discard();

    std::size_t size() const;

private:
    const std::size_t maxMessages;
    const std::size_t maxBytes;
    const Policy policy;
    mutable std::mutex mutex;  // guards everything below; held only to add or take items
    std::deque<Item> items;
    std::size_t bytes = 0;
    bool wakeRequested = false;
};

}  // namespace vrel::Bridges
