// The subscribed topics and the ids subscribed to each, in an open-addressing
// hash table with linear probing.
//
// Matching looks up every prefix of a published topic, and most of those
// lookups find nothing. A slot holds the full hash next to its entry, so a
// miss reads one or two cache lines of one flat array and never touches an
// entry; and because every slot's address follows from the hash alone, the
// lookups of all prefixes can ask for their memory before any of them waits
// for it (see SubscriptionTable::matchingSubscribers).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "subscriptions/SubscriberId.h"
#include "subscriptions/TopicHash.h"

namespace vrel::MessageBroker {

class TopicIndex {
public:
    // One subscribed topic. An entry stays at its address as long as it is
    // stored, so the subscriber side of the table points at entries.
    struct Entry {
        Entry(std::string_view topic, std::uint64_t hash) : topic(topic), hash(hash) {}
        std::string topic;
        std::vector<SubscriberId> ids;  // ascending
        std::uint64_t hash;
    };

    TopicIndex() = default;
    explicit TopicIndex(const TopicHash& hasher) noexcept : topicHash(hasher) {}
    TopicIndex(const TopicIndex&) = delete;
    TopicIndex& operator=(const TopicIndex&) = delete;

    const TopicHash& hasher() const noexcept { return topicHash; }
    std::size_t size() const noexcept { return count; }
    bool empty() const noexcept { return count == 0; }

    // The entry of `topic`, whose hash is `hash`, or null.
    Entry* find(std::string_view topic, std::uint64_t hash) const noexcept;
    Entry* find(std::string_view topic) const noexcept { return find(topic, topicHash.of(topic)); }

    // The entry of `topic`, added with no ids when there is none; `added`
    // tells which. When it throws, nothing has changed.
    Entry& findOrAdd(std::string_view topic, bool& added);

    // Removes an entry of this index; references to it are invalid afterwards.
    void erase(const Entry& entry) noexcept;

    // For many lookups at once: the prefixes `topic.substr(0, length)` of
    // one topic, each with its hash. `prefetch` asks for the slot a lookup
    // of `hash` reads first, for a caller that knows a hash early.
    struct Prefix {
        std::size_t length;
        std::uint64_t hash;
    };
    void prefetch(std::uint64_t hash) const noexcept;
    // Writes the entries of the prefixes that are stored to `found` (room
    // for prefixes.size()), in their order, and returns how many. The
    // lookups go in steps that each first ask for the memory of every
    // lookup and only then read it: the slots, then the entries, then
    // their texts and id lists. A cache miss then costs once per step
    // rather than once per prefix and step.
    std::size_t findMany(std::string_view topic, std::span<const Prefix> prefixes, const Entry** found) const noexcept;

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::unique_ptr<Entry> entry;  // null: the slot is free
    };

    std::size_t mask() const noexcept { return slots.size() - 1; }
    std::size_t home(std::uint64_t hash) const noexcept;
    // The first entry stored with `hash` that `accept` takes, or null.
    template <typename Accept>
    Entry* probe(std::uint64_t hash, Accept accept) const noexcept;
    // Moves every entry into `capacity` slots, a power of two that keeps at
    // least half of them free. When it throws, nothing has changed.
    void rehash(std::size_t capacity);

    TopicHash topicHash;
    std::vector<Slot> slots;  // empty, or a power of two in size
    std::size_t count = 0;
    unsigned shift = 64;  // home() keeps the top log2(slots.size()) bits
};

}  // namespace vrel::MessageBroker
