// Recognises the bridge's own imports when they come back out of the local
// broker, so that no imported message is ever exported again.
//
// The bridge's local subscriber receives every message under the export
// and import prefixes, host and imported alike, and the local broker
// delivers them in the order they were published. So the bridge records
// each import before it publishes it, and a message that equals the oldest
// import still expected is that import. A host message whose topic and
// strings equal an import expected at that moment cannot be told apart from
// it; one of the two is exported, so what leaves is exact in number, but
// that copy may pass messages published between the two.
//
// An import the local broker never delivers (it dropped the message for
// want of memory, which it logs) would stay first in line for good, and
// every later import would then go out again. A message equal to a later
// expected import, but not to the first, is a host message as long as
// nothing was lost, and is exported as one; when three such messages in a
// row match expected imports in their order, the earlier imports are taken
// as lost and forgotten. A loss thus costs at most two duplicates while the
// imports that follow differ from each other (more while they repeat the
// lost one's contents), and a host would have to copy three pending imports
// in order to be mistaken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vrel::MqttBridge {

class EchoFilter {
public:
    EchoFilter(std::size_t maxPending, std::size_t maxBytes);
    EchoFilter(const EchoFilter&) = delete;
    EchoFilter& operator=(const EchoFilter&) = delete;

    // Before publishing an import: records it. False, recording nothing,
    // when the bounds are reached (the local broker is behind).
    bool expect(std::string_view topic, std::string_view data1, std::string_view data2);
    // The publish of the import recorded last failed: forget it.
    void forgetLast() noexcept;

    // For every message the bridge's subscriber receives, in delivery
    // order: true when it is an expected import, which is then forgotten.
    bool isEcho(std::string_view topic, std::string_view data1, std::string_view data2);

    std::size_t pending() const;
    std::uint64_t givenUp() const;  // expected imports forgotten as never delivered

private:
    struct Entry {
        std::string text;  // topic NUL data1 NUL data2
        std::uint64_t hash;
        std::uint64_t number;  // in expect order
        bool equals(std::string_view topic, std::string_view data1, std::string_view data2) const noexcept;
    };
    static constexpr int suspectsForALoss = 3;
    static std::uint64_t hashOf(std::string_view topic, std::string_view data1, std::string_view data2) noexcept;
    void popFront() noexcept;

    const std::size_t maxPending;
    const std::size_t maxBytes;
    mutable std::mutex mutex;  // guards everything below; held only for a lookup or an update
    std::deque<Entry> entries;
    std::unordered_map<std::uint64_t, std::uint32_t> hashCounts;  // how many entries have each hash
    std::size_t bytes = 0;
    std::uint64_t forgotten = 0;
    std::uint64_t nextNumber = 0;
    int suspects = 0;               // messages in a row that matched a later import
    std::uint64_t lastSuspect = 0;  // the number of the import the last one matched
};

}  // namespace vrel::MqttBridge
