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
    // One subscribed topic: its hash, its text and its ids in one block of
    // memory, so that a lookup that found the slot reads one more place
    // (usually one or two cache lines) to check the text and find the ids.
    // Only a list of more ids than fit beside the text lives apart. An
    // entry stays at its address as long as it is stored, so the subscriber
    // side of the table points at entries.
    class Entry {
    public:
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() = default;

        std::string_view topic() const noexcept { return {text(), length}; }
        std::uint64_t hash() const noexcept { return topicHash; }
        // Ascending.
        std::span<const SubscriberId> ids() const noexcept { return {idData(), count}; }

        // Adds `id`; false if it was there. When it throws (no memory),
        // nothing has changed.
        bool add(SubscriberId id);
        // Removes `id`; false if it was not there. Allocates nothing: a list
        // that moved apart stays there.
        bool remove(SubscriberId id) noexcept;

    private:
        friend class TopicIndex;
        struct Release {
            void operator()(Entry* entry) const noexcept;
        };
        using Owner = std::unique_ptr<Entry, Release>;
        // An entry with no ids, in a block sized for the text.
        static Owner make(std::string_view topic, std::uint64_t hash);
        Entry(std::string_view topic, std::uint64_t hash, std::uint32_t inlineCapacity) noexcept;

        // The block: this header, the text, then room for a few ids.
        static std::size_t idsOffset(std::size_t length) noexcept;
        static std::size_t blockWords(std::size_t length) noexcept;
        char* text() noexcept { return reinterpret_cast<char*>(this + 1); }
        const char* text() const noexcept { return reinterpret_cast<const char*>(this + 1); }
        SubscriberId* idData() noexcept {
            return apart ? apart.get()
                         : reinterpret_cast<SubscriberId*>(reinterpret_cast<char*>(this) + idsOffset(length));
        }
        const SubscriberId* idData() const noexcept {
            return apart
                       ? apart.get()
                       : reinterpret_cast<const SubscriberId*>(reinterpret_cast<const char*>(this) + idsOffset(length));
        }

        std::uint64_t topicHash;
        std::unique_ptr<SubscriberId[]> apart;  // null: the ids are in the block
        std::size_t length;
        std::uint32_t count = 0;
        std::uint32_t capacity;  // of the block's room, or of `apart`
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
        Entry::Owner entry;  // null: the slot is free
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
