/*
 * Keeps expected imports in a first-in, first-out queue with a running byte total: expect appends,
 * isEcho compares and removes only the front, forgetLast takes back the newest. The mutex covers
 * single calls, so forgetLast finds the right entry only if no other expect came between.
 */
#include "EchoFilter.h"

namespace vrel::MqttBridge {

EchoFilter::EchoFilter(std::size_t maxPending, std::size_t maxBytes) : maxPending(maxPending), maxBytes(maxBytes) {}

bool EchoFilter::Entry::equals(std::string_view topic, std::string_view data1, std::string_view data2) const noexcept {
    const std::string_view all = text;
    // Equal length keeps the offsets below in range. "a", "bc" and "ab", "c" both make 5 bytes,
    // but differ at the first separator.
    if (all.size() != topic.size() + data1.size() + data2.size() + 2) return false;
    return all.substr(0, topic.size()) == topic && all[topic.size()] == '\0' &&
           all.substr(topic.size() + 1, data1.size()) == data1 && all[topic.size() + 1 + data1.size()] == '\0' &&
           all.substr(topic.size() + data1.size() + 2) == data2;
}

bool EchoFilter::expect(std::string_view topic, std::string_view data1, std::string_view data2) {
    const std::size_t size = topic.size() + data1.size() + data2.size() + 2;
    // Built before locking, so this allocation doesn't hold up the other thread.
    Entry entry;
    entry.text.reserve(size);
    entry.text.append(topic).append(1, '\0').append(data1).append(1, '\0').append(data2);
    const std::lock_guard lock(mutex);
    // The separators count too: "topic" and "too long" need 15 bytes.
    if (entries.size() >= maxPending || bytes + size > maxBytes) return false;
    bytes += size;
    entries.push_back(std::move(entry));
    return true;
}

void EchoFilter::forgetLast() noexcept {
    const std::lock_guard lock(mutex);
    if (entries.empty()) return;
    bytes -= entries.back().text.size();
    entries.pop_back();
}

bool EchoFilter::isEcho(std::string_view topic, std::string_view data1, std::string_view data2) {
    const std::lock_guard lock(mutex);
    if (entries.empty() || !entries.front().equals(topic, data1, data2)) return false;
    bytes -= entries.front().text.size();
    entries.pop_front();
    return true;
}

std::size_t EchoFilter::pending() const {
    const std::lock_guard lock(mutex);
    return entries.size();
}

}  // namespace vrel::MqttBridge
