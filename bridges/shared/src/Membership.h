// A bridge's place among the bridges of the process (ImportRegistry.h):
// joined at start with the path it carries and the bounds of its imports
// not yet delivered locally, left at the end. And the part of the way in
// that knows no transport: an import whose topic the bridge's mapping made
// local is checked against the import prefixes and the payload's layout,
// copied with its zero bytes and published into the local broker through
// the registry, which records it first.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "EchoFilter.h"
#include "ImportRegistry.h"

namespace vrel::Bridges {

class Membership {
public:
    // At most `importMaxPending` imports of at most `maxIncomingBytes` each
    // not yet delivered locally. Throws Refusal for a path another bridge
    // of the process carries.
    Membership(const ImportRegistry::Path& path, std::size_t importMaxPending, std::size_t maxIncomingBytes);
    ~Membership();
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;

    enum class Imported {
        yes,         // published into the local broker
        unmappable,  // outside the import prefixes, or a payload that is no pair of strings
        dropped,     // the local broker is too far behind, or the publish failed
    };
    // One import, on the thread that receives it. `topic` holds its local
    // topic, which the bridge's mapping made; it grows in place into the
    // zero-terminated copies the local broker is handed.
    Imported publish(std::string& topic, std::string_view payload, const std::vector<std::string>& importPrefixes);

    const std::shared_ptr<ImportRegistry> registry;
    const EchoFilter::Owner owner;
};

}  // namespace vrel::Bridges
