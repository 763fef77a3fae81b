// Recognises the imports of a process's bridges when they come back out of
// the local broker, so that no imported message is ever exported again.
//
// One filter serves every bridge of the process (ImportRegistry.h). Its
// local subscriber receives every message, host and imported alike, and the
// local broker delivers them in the order they were published. So each
// import is recorded before it is published (recording and publishing are
// one step for all bridges together), and a message that equals the oldest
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
#include <vector>

namespace vrel::Bridges {

class EchoFilter {
public:
    // Who recorded an import: each owner has bounds of its own.
    using Owner = std::uint64_t;

    // No owners yet (see addOwner).
    EchoFilter() = default;
    // One owner, 0, with these bounds.
    EchoFilter(std::size_t maxPending, std::size_t maxBytes);
    EchoFilter(const EchoFilter&) = delete;
    EchoFilter& operator=(const EchoFilter&) = delete;

    // An owner's bounds: imports recorded and not yet seen, and their bytes.
    void addOwner(Owner owner, std::size_t maxPending, std::size_t maxBytes);
    // Its imports still expected stay expected (they are still on their
    // way), but count against no bounds any more.
    void removeOwner(Owner owner) noexcept;

    // Before publishing an import: records it. False, recording nothing,
    // when the owner's bounds are reached (the local broker is behind) or
    // the owner is unknown.
    bool expect(std::string_view topic, std::string_view data1, std::string_view data2, Owner owner = 0);
    // The publish of the import recorded last failed: forget it.
    void forgetLast() noexcept;

    // For every message, in delivery order: true when it is an expected
    // import, which is then forgotten.
    bool isEcho(std::string_view topic, std::string_view data1, std::string_view data2);

    std::size_t pending() const;

private:
    struct Entry {
        std::string text;  // topic NUL data1 NUL data2
        Owner owner;
        bool equals(std::string_view topic, std::string_view data1, std::string_view data2) const noexcept;
    };
    struct Budget {
        Owner owner;
        std::size_t maxPending;
        std::size_t maxBytes;
        std::size_t pending = 0;
        std::size_t bytes = 0;
    };

    Budget* budgetOf(Owner owner) noexcept;
    void release(const Entry& entry) noexcept;

    mutable std::mutex mutex;  // guards everything below; held only for a lookup or an update
    std::deque<Entry> entries;
    std::vector<Budget> budgets;  // a few: one per running bridge
};

}  // namespace vrel::Bridges
