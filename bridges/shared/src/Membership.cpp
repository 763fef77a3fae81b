/*
 * Ties a bridge's registration to an object's lifetime and turns a received payload into a local
 * publish. The constructor joins the shared registry, publish() passes the resulting owner with
 * each import, and the destructor leaves with it.
 */
#include "Membership.h"

#include "Payload.h"
#include "PrefixRules.h"

namespace vrel::Bridges {

// `registry` is declared before `owner` in the class, so it is already set when `owner` is
// initialised through it.
Membership::Membership(const ImportRegistry::Path& path, std::size_t importMaxPending, std::size_t maxIncomingBytes)
    : registry(ImportRegistry::acquire()),
      owner(registry->join(path, importMaxPending, importMaxPending * 256 + maxIncomingBytes)) {}

Membership::~Membership() { registry->leave(owner); }

Membership::Imported Membership::publish(std::string& topic, std::string_view payload,
                                         const std::vector<std::string>& importPrefixes) {
    std::string_view data1;
    std::string_view data2;
    // A resumed session or a foreign client may bring what the import
    // prefixes do not cover.
    if (!coveredByAny(topic, importPrefixes) || !decodePayload(payload, data1, data2)) return Imported::unmappable;
    // Zero-terminated copies for the local broker, in one buffer.
    const std::size_t topicSize = topic.size();
    // With topic "a/b", data1 "x" and data2 "yz", `first` starts at offset 4 and `second` at 6.
    // The views are taken after the appends, which may move the buffer.
    topic.append(1, '\0').append(data1).append(1, '\0').append(data2).append(1, '\0');
    const std::string_view local(topic.data(), topicSize);
    const std::string_view first(local.data() + topicSize + 1, data1.size());
    const std::string_view second(first.data() + data1.size() + 1, data2.size());
    switch (registry->publish(owner, local, first, second)) {
        case ImportRegistry::Published::yes:
            return Imported::yes;
        case ImportRegistry::Published::tooFarBehind:
        case ImportRegistry::Published::failed:
            break;
    }
    return Imported::dropped;
}

}  // namespace vrel::Bridges
