#include "subscriptions/TopicIndex.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <new>
#include <utility>

#include "support/platform/Prefetch.h"

namespace vrel::MessageBroker {
namespace {

constexpr std::size_t smallestCapacity = 16;

}  // namespace

std::size_t TopicIndex::Entry::idsOffset(std::size_t length) noexcept {
    const std::size_t end = sizeof(Entry) + length;
    return (end + alignof(SubscriberId) - 1) / alignof(SubscriberId) * alignof(SubscriberId);
}

std::size_t TopicIndex::Entry::blockWords(std::size_t length) noexcept {
    // Room for two ids at least, and for as many as fill the last word.
    return (idsOffset(length) + 2 * sizeof(SubscriberId) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
}

TopicIndex::Entry::Entry(std::string_view topic, std::uint64_t hash, std::uint32_t inlineCapacity) noexcept
    : topicHash(hash), length(topic.size()), capacity(inlineCapacity) {
    std::copy(topic.begin(), topic.end(), text());
}

TopicIndex::Entry::Owner TopicIndex::Entry::make(std::string_view topic, std::uint64_t hash) {
    if (topic.size() > std::numeric_limits<std::size_t>::max() / 2) throw std::bad_alloc();
    static_assert(alignof(Entry) <= alignof(std::uint64_t));
    const std::size_t words = blockWords(topic.size());
    std::uint64_t* const block = std::allocator<std::uint64_t>().allocate(words);
    const auto inlineCapacity =
        static_cast<std::uint32_t>((words * sizeof(std::uint64_t) - idsOffset(topic.size())) / sizeof(SubscriberId));
    return Owner(::new (static_cast<void*>(block)) Entry(topic, hash, inlineCapacity));
}

void TopicIndex::Entry::Release::operator()(Entry* entry) const noexcept {
    const std::size_t words = blockWords(entry->length);
    entry->~Entry();
    std::allocator<std::uint64_t>().deallocate(reinterpret_cast<std::uint64_t*>(entry), words);
}

bool TopicIndex::Entry::add(SubscriberId id) {
    SubscriberId* const first = idData();
    SubscriberId* const position = std::lower_bound(first, first + count, id);
    if (position != first + count && *position == id) return false;
    if (count < capacity) {
        std::copy_backward(position, first + count, first + count + 1);
        *position = id;
    } else {
        if (capacity > std::numeric_limits<std::uint32_t>::max() / 2) throw std::bad_alloc();
        const std::uint32_t grown = std::max<std::uint32_t>(8, 2 * capacity);
        auto moved = std::make_unique_for_overwrite<SubscriberId[]>(grown);  // the only step that can throw
        SubscriberId* const gap = std::copy(first, position, moved.get());
        *gap = id;
        std::copy(position, first + count, gap + 1);
        apart = std::move(moved);
        capacity = grown;
    }
    ++count;
    return true;
}

bool TopicIndex::Entry::remove(SubscriberId id) noexcept {
    SubscriberId* const first = idData();
    SubscriberId* const position = std::lower_bound(first, first + count, id);
    if (position == first + count || *position != id) return false;
    std::copy(position + 1, first + count, position);
    --count;
    return true;
}

template <typename Accept>
TopicIndex::Entry* TopicIndex::probe(std::uint64_t hash, Accept accept) const noexcept {
    if (slots.empty()) return nullptr;
    for (std::size_t i = home(hash);; i = (i + 1) & mask()) {
        const Slot& slot = slots[i];
        if (!slot.entry) return nullptr;
        if (slot.hash == hash && accept(*slot.entry)) return slot.entry.get();
    }
}

std::size_t TopicIndex::home(std::uint64_t hash) const noexcept {
    // Multiplicative hashing: the top bits of the product depend on every
    // bit of the hash.
    return static_cast<std::size_t>((hash * 0x9e3779b97f4a7c15ULL) >> shift);
}

TopicIndex::Entry* TopicIndex::find(std::string_view topic, std::uint64_t hash) const noexcept {
    return probe(hash, [topic](const Entry& entry) { return entry.topic() == topic; });
}

void TopicIndex::prefetch(std::uint64_t hash) const noexcept {
    if (!slots.empty()) MessageBroker::prefetch(&slots[home(hash)]);
}

std::size_t TopicIndex::findMany(std::string_view topic, std::span<const Prefix> prefixes,
                                 const Entry** found) const noexcept {
    // First: the first entry stored with each hash; distinct topics rarely
    // share a hash, so it is the one unless its text differs. Its text and
    // a short list of ids follow its header, in the same line or the next.
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        found[i] = probe(prefixes[i].hash, [](const Entry&) { return true; });
        if (found[i] == nullptr) continue;
        MessageBroker::prefetch(found[i]);
        MessageBroker::prefetch(reinterpret_cast<const char*>(found[i]) + 64);
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < prefixes.size(); ++i) {
        const Entry* entry = found[i];
        if (entry == nullptr) continue;
        const std::string_view prefix = topic.substr(0, prefixes[i].length);
        if (entry->topic() != prefix) entry = find(prefix, prefixes[i].hash);
        if (entry == nullptr) continue;
        if (entry->apart) MessageBroker::prefetch(entry->apart.get());
        found[count++] = entry;
    }
    return count;
}

TopicIndex::Entry& TopicIndex::findOrAdd(std::string_view topic, bool& added) {
    const std::uint64_t hash = topicHash.of(topic);
    added = false;
    if (Entry* existing = find(topic, hash)) return *existing;
    Entry::Owner entry = Entry::make(topic, hash);
    // Memory follows the live topics: an index that removals left sparse
    // halves while fewer than an eighth of its slots would be used. Failing
    // to shrink only keeps the larger array.
    std::size_t fitting = slots.size();
    while (fitting > smallestCapacity && (count + 1) * 8 < fitting) fitting /= 2;
    if (fitting < slots.size()) {
        try {
            rehash(fitting);
        } catch (const std::bad_alloc&) {
        }
    }
    if ((count + 1) * 2 > slots.size()) rehash(slots.empty() ? smallestCapacity : slots.size() * 2);
    std::size_t i = home(hash);
    while (slots[i].entry) i = (i + 1) & mask();
    slots[i].hash = hash;
    slots[i].entry = std::move(entry);
    ++count;
    added = true;
    return *slots[i].entry;
}

void TopicIndex::erase(const Entry& entry) noexcept {
    std::size_t hole = home(entry.hash());
    while (slots[hole].entry.get() != &entry) hole = (hole + 1) & mask();
    slots[hole].entry.reset();
    --count;
    // Close the hole: an entry further along the run moves back into it
    // unless its home lies after the hole (cyclically), so that every entry
    // stays reachable from its home without tombstones.
    for (std::size_t next = (hole + 1) & mask(); slots[next].entry; next = (next + 1) & mask()) {
        const std::size_t wanted = home(slots[next].hash);
        const bool staysPut = hole <= next ? (hole < wanted && wanted <= next) : (hole < wanted || wanted <= next);
        if (staysPut) continue;
        slots[hole] = std::move(slots[next]);
        hole = next;
    }

    // An empty index holds no slots (freeing allocates nothing). A sparse
    // one is not shrunk here, as that would allocate on the removal path,
    // which cannot fail: findOrAdd shrinks it before the next addition.
    if (count == 0) {
        std::vector<Slot>().swap(slots);
        shift = 64;
    }
}

void TopicIndex::rehash(std::size_t capacity) {
    std::vector<Slot> previous(capacity);  // the only step that can throw
    slots.swap(previous);
    shift = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (Slot& slot : previous) {
        if (!slot.entry) continue;
        std::size_t i = home(slot.hash);
        while (slots[i].entry) i = (i + 1) & mask();
        slots[i] = std::move(slot);
    }
}

}  // namespace vrel::MessageBroker
