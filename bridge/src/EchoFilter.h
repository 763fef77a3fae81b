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
// Only the oldest expected import is ever matched: a message that is not
// equal to it is a host message, since imports come out in the order they
// went in. So a host stream that mirrors the imports (the same messages at
// the same time) still leaves exact in number. An import the local broker
// never delivers (it drops a message only when it runs out of memory, and
// logs "EventLoop dropped a message") would stay first in line, and imports
// after it would be exported again; a host that saw that line restarts the
// bridge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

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

private:
    struct Entry {
        std::string text;  // topic NUL data1 NUL data2
        bool equals(std::string_view topic, std::string_view data1, std::string_view data2) const noexcept;
    };

    const std::size_t maxPending;
    const std::size_t maxBytes;
    mutable std::mutex mutex;  // guards everything below; held only for a lookup or an update
    std::deque<Entry> entries;
    std::size_t bytes = 0;
};

}  // namespace vrel::MqttBridge
