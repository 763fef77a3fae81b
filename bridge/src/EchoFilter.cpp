#include "EchoFilter.h"

#include <functional>

namespace vrel::MqttBridge {

EchoFilter::EchoFilter(std::size_t maxPending, std::size_t maxBytes) : maxPending(maxPending), maxBytes(maxBytes) {}

std::uint64_t EchoFilter::hashOf(std::string_view topic, std::string_view data1, std::string_view data2) noexcept {
    const std::hash<std::string_view> hash;
    std::uint64_t h = hash(topic);
    h = h * 0x9e3779b97f4a7c15ULL ^ hash(data1);
    h = h * 0x9e3779b97f4a7c15ULL ^ hash(data2);
    return h;
}

bool EchoFilter::Entry::equals(std::string_view topic, std::string_view data1, std::string_view data2) const noexcept {
    const std::string_view all = text;
    if (all.size() != topic.size() + data1.size() + data2.size() + 2) return false;
    return all.substr(0, topic.size()) == topic && all[topic.size()] == '\0' &&
           all.substr(topic.size() + 1, data1.size()) == data1 && all[topic.size() + 1 + data1.size()] == '\0' &&
           all.substr(topic.size() + data1.size() + 2) == data2;
}

bool EchoFilter::expect(std::string_view topic, std::string_view data1, std::string_view data2) {
    const std::size_t size = topic.size() + data1.size() + data2.size() + 2;
    Entry entry{{}, hashOf(topic, data1, data2), 0};
    entry.text.reserve(size);
    entry.text.append(topic).append(1, '\0').append(data1).append(1, '\0').append(data2);
    const std::lock_guard lock(mutex);
    if (entries.size() >= maxPending || bytes + size > maxBytes) return false;
    entry.number = nextNumber++;
    ++hashCounts[entry.hash];
    bytes += size;
    entries.push_back(std::move(entry));
    return true;
}

void EchoFilter::forgetLast() noexcept {
    const std::lock_guard lock(mutex);
    if (entries.empty()) return;
    const Entry& last = entries.back();
    if (const auto count = hashCounts.find(last.hash); count != hashCounts.end() && --count->second == 0) {
        hashCounts.erase(count);
    }
    bytes -= last.text.size();
    entries.pop_back();
}

void EchoFilter::popFront() noexcept {
    const Entry& first = entries.front();
    if (const auto count = hashCounts.find(first.hash); count != hashCounts.end() && --count->second == 0) {
        hashCounts.erase(count);
    }
    bytes -= first.text.size();
    entries.pop_front();
}

bool EchoFilter::isEcho(std::string_view topic, std::string_view data1, std::string_view data2) {
    const std::lock_guard lock(mutex);
    if (entries.empty()) return false;
    if (entries.front().equals(topic, data1, data2)) {
        popFront();
        suspects = 0;
        return true;
    }
    // Almost always a host message: one hash lookup says so.
    if (hashCounts.find(hashOf(topic, data1, data2)) == hashCounts.end()) return false;
    std::size_t later = 1;
    while (later < entries.size() && !entries[later].equals(topic, data1, data2)) ++later;
    if (later == entries.size()) return false;  // only the hash was equal
    // Equal to a later import: a host message, unless the first imports
    // were lost. A run of such matches, in the imports' order, says so.
    const std::uint64_t number = entries[later].number;
    suspects = (suspects > 0 && number > lastSuspect) ? suspects + 1 : 1;
    lastSuspect = number;
    if (suspects < suspectsForALoss) return false;
    suspects = 0;
    forgotten += later;
    for (std::size_t i = 0; i <= later; ++i) popFront();
    return true;
}

std::size_t EchoFilter::pending() const {
    const std::lock_guard lock(mutex);
    return entries.size();
}

std::uint64_t EchoFilter::givenUp() const {
    const std::lock_guard lock(mutex);
    return forgotten;
}

}  // namespace vrel::MqttBridge
