/*
 * Turns the caller's C configuration into a Settings value, or into one sentence saying why it is
 * refused. fillDefaults supplies the starting values, readSettings lays the caller's structure
 * over them and checks field by field, and the first refusal ends the reading, which leaves
 * Settings partly filled. The order of the checks matters where one value rests on another: the
 * import prefixes are tried against a SubjectMapping built from the namespace and the subject
 * limit, so both are checked before it. Settings::endpoint later reduces the accepted urls to one
 * text that names the cluster.
 */
#include "NatsSettings.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "NatsConnection.h"
#include "SettingsChecks.h"
#include "SubjectMapping.h"
#include "VersionedLayout.h"

namespace vrel::NatsBridge {
namespace {

// The layouts the library knows: this first one only, so far.
constexpr std::size_t firstSize = sizeof(vrel_NatsBridge_Config);

// How this bridge words a prefix list's refusals.
constexpr Bridges::ListWording prefixWording{" is null but its count is not 0", "an entry of ", " is null", false};

// Export and import prefixes both pass through here with the same wording and the same dead-end
// rule, so the two lists cannot drift apart in what they accept; `what` tells them apart.
std::optional<std::string> readPrefixes(const char* const* list, std::size_t count, const char* what,
                                        std::vector<std::string>& out) {
    return Bridges::readPrefixList(list, count, what, prefixWording, Bridges::deadEndPrefix, out);
}

// libnats writes the client name into its CONNECT line's JSON as it is, and
// stream and durable names into subjects of protocol lines: a quote breaks
// the JSON, a line break starts a protocol line of its own.
bool plainText(const std::string& text) {
    // An empty text passes, since all_of holds for no bytes. A caller that needs a name must test
    // for emptiness itself, as isJetStreamName does.
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
    });
}

// A stream's or consumer's name: plain text without '.', '*', '>', '/' or
// whitespace, 1 to 64 bytes.
bool isJetStreamName(const std::string& name) {
    // The space is the one kind of whitespace listed here, because plainText has already refused
    // tabs and line breaks as control bytes.
    return !name.empty() && name.size() <= 64 && plainText(name) && name.find_first_of(".*>/ ") == std::string::npos;
}

bool isUrl(const std::string& url) {
    // "nats://[credentials@]host:port" with a host free of whitespace,
    // commas and slashes (one url per entry) and a port from 1 to 65535;
    // libnats checks the rest. Such a url would start and never connect.
    constexpr std::string_view scheme = "nats://";
    // rfind with position 0 looks at the start alone, so this is a prefix test: a url with the
    // scheme further in is refused.
    if (url.rfind(scheme, 0) != 0) return false;
    std::string_view rest = std::string_view(url).substr(scheme.size());
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // The last colon splits off the port, so a bracketed IPv6 host keeps its own colons:
    // "[::1]:4222" gives the host "[::1]" and the port "4222". A url without a port is refused, as
    // is an empty host.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view host = rest.substr(0, colon);
    const std::string_view port = rest.substr(colon + 1);
    if (!std::all_of(host.begin(), host.end(), [](char c) {
            return static_cast<unsigned char>(c) > 0x20 && c != ',' && c != '/' && c != 0x7F;
        })) {
        return false;
    }
    unsigned number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // All conditions are needed: from_chars stops at the first non-digit without an error, so
    // "4222x" is caught by `end`, and an empty port by `error`. The length bound refuses padded
    // forms such as "000080", which would otherwise read as 80.
    return error == std::errc{} && end == port.data() + port.size() && port.size() <= 5 && number >= 1 &&
           number <= 65535;
}

}  // namespace

std::string Settings::endpoint() const {
    // Sorted: the same nodes in another order (another node preferred) are
    // the same cluster, so the same path.
    std::vector<std::string> nodes;
    // Credentials go before sorting and deduplication, so two entries for one node that differ
    // just in their login count as one, and no password reaches the path's name.
    for (const std::string& url : urls) nodes.push_back(withoutCredentials(url));
    std::sort(nodes.begin(), nodes.end());
    // std::unique removes adjacent equals, so it relies on the sort above: b, a, b becomes a, b, b
    // and then "a,b".
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    std::string all;
    for (const std::string& node : nodes) all += (all.empty() ? "" : ",") + node;
    return all;
}

void fillDefaults(vrel_NatsBridge_Config& config) noexcept {
    // Zeroing first gives whatever is not set below a defined value: no urls, no prefixes, no
    // durable name and no status callback. A field added to the structure starts as 0 or null
    // until it gets a line here.
    std::memset(&config, 0, sizeof config);
    // The size identifies the layout, and readSettings refuses a structure whose size it does not
    // know, so a caller has to keep this value.
    config.size = sizeof config;
    config.mode = vrel_NatsBridge_Core;
    // The strings handed out are literals, which live as long as the program; the caller neither
    // frees nor copies them.
    config.subjectNamespace = "tarnwell";
    config.clientName = "tarnwell-bridge";
    config.maxSubjectBytes = SubjectMapping::defaultMaxSubjectBytes;
    config.queueMaxMessages = 10000;
    config.queueMaxBytes = 16u << 20;
    config.dropPolicy = vrel_NatsBridge_DropNewest;
    config.maxIncomingBytes = 1u << 20;
    config.importMaxPending = 10000;
    config.pingIntervalMs = 1000;
    config.reconnectWaitMs = 100;
    config.reconnectBufferBytes = 8u << 20;
    config.pendingMessages = 65536;
    config.sendAsap = 1;
    config.streamName = "TARNWELL";
    config.streamReplicas = 3;
    config.duplicateWindowSeconds = 120;
    config.ackWaitMs = 5000;
    config.resendCapacity = 65536;
    config.forgetConsumerAfterSeconds = 86400;
}

// Expects a freshly made `s`, since the urls are appended to what it holds. Strings are copied
// into it, so the caller's texts may go once this returns. On a refusal `s` holds whatever was
// read up to that point and is not to be used.
std::optional<std::string> readSettings(const vrel_NatsBridge_Config& caller, Settings& s) {
    vrel_NatsBridge_Config config;
    fillDefaults(config);
    // From here on the checks read the local `config`, not `caller`, whose size decides whether
    // its fields can be read at all.
    if (Bridges::readLayout(caller, {firstSize}, config) != Bridges::LayoutFit::known) {
        return "the configuration's size (" + std::to_string(caller.size) + ") is not a known layout's (" +
               Bridges::sizesText({firstSize}, ", ") + "): fill it with the library's defaults first";
    }

    if (config.urlCount == 0 || config.urls == nullptr) return std::string("no NATS url (urls, urlCount)");
    if (config.urlCount > 32) return std::string("more than 32 NATS urls");
    for (std::size_t i = 0; i < config.urlCount; ++i) {
        if (config.urls[i] == nullptr) return std::string("a NATS url is null");
        s.urls.emplace_back(config.urls[i]);
        if (!isUrl(s.urls.back())) {
            // The refused url is quoted without its credentials, because this text leaves the
            // bridge and may end up in a log.
            return "the url \"" + withoutCredentials(s.urls.back()) + "\" is not nats://host:port";
        }
    }
    if (config.mode != vrel_NatsBridge_Core && config.mode != vrel_NatsBridge_JetStream) {
        return "mode " + std::to_string(config.mode) + " is neither Core (0) nor JetStream (1)";
    }
    // The mode becomes a bool here, so an unknown value has to be refused above; otherwise it
    // would quietly count as Core.
    s.jetStream = config.mode == vrel_NatsBridge_JetStream;
    if (config.subjectNamespace == nullptr) return std::string("the subject namespace is null");
    s.subjectNamespace = config.subjectNamespace;
    if (std::string why = validateNamespace(s.subjectNamespace); !why.empty()) return why;
    if (auto refused =
            readPrefixes(config.exportPrefixes, config.exportPrefixCount, "exportPrefixes", s.exportPrefixes)) {
        return refused;
    }
    if (auto refused =
            readPrefixes(config.importPrefixes, config.importPrefixCount, "importPrefixes", s.importPrefixes)) {
        return refused;
    }
    // One direction is enough: a bridge may have export prefixes alone or import prefixes alone.
    if (s.exportPrefixes.empty() && s.importPrefixes.empty()) return std::string("nothing to carry: no prefixes");
    // A null client name is taken as an empty one and accepted, unlike a null namespace, which is
    // refused above.
    s.clientName = config.clientName != nullptr ? config.clientName : "";
    if (!plainText(s.clientName)) {
        return std::string("the clientName holds a control byte, a quote or a backslash, or bytes beyond ASCII");
    }
    if (config.maxSubjectBytes < 64) return std::string("maxSubjectBytes is below 64");
    s.maxSubjectBytes = config.maxSubjectBytes;
    // A throwaway mapping, built from the checked namespace and limit just to try the import
    // prefixes at start rather than find out when subscribing.
    const SubjectMapping mapping(s.subjectNamespace, s.maxSubjectBytes);
    for (const std::string& prefix : s.importPrefixes) {
        // subscriptions() returns nothing in two cases, and this refuses one of them. A prefix
        // ending in '/' is let through without a subscription; otherwise the subject was too long.
        // With "tarnwell" and a limit of 64, a prefix of 53 letters fits (8 + 1 + 53, and 2 for
        // ".>", is 64), one of 54 does not.
        if (mapping.subscriptions(prefix).empty() && !(prefix.size() > 0 && prefix.back() == '/')) {
            return "the import prefix \"" + prefix + "\" makes a subject longer than maxSubjectBytes";
        }
    }
    if (config.queueMaxMessages == 0 || config.queueMaxBytes == 0) return std::string("the export queue bound is 0");
    s.queueMaxMessages = config.queueMaxMessages;
    s.queueMaxBytes = config.queueMaxBytes;
    // The raw number is handed to a helper shared between bridges and the refusal below spells out
    // 0 and 1, so changing the enum's values must fail the build.
    static_assert(vrel_NatsBridge_DropNewest == 0 && vrel_NatsBridge_DropOldest == 1, "the shared policy values");
    if (!Bridges::dropPolicyOf(config.dropPolicy, s.dropPolicy)) {
        return "dropPolicy " + std::to_string(config.dropPolicy) + " is neither DropNewest (0) nor DropOldest (1)";
    }
    if (config.maxIncomingBytes == 0 || config.importMaxPending == 0) {
        return std::string("maxIncomingBytes and importMaxPending must not be 0");
    }
    s.maxIncomingBytes = config.maxIncomingBytes;
    s.importMaxPending = config.importMaxPending;
    if (config.pingIntervalMs < 100) return std::string("pingIntervalMs is below 100");
    s.pingInterval = std::chrono::milliseconds(config.pingIntervalMs);
    // Taken unchecked: a wait of 0 is accepted, unlike a ping interval below 100.
    s.reconnectWait = std::chrono::milliseconds(config.reconnectWaitMs);
    // The upper bound of 2^30 also keeps the value within an int, which the cast below needs.
    if (config.reconnectBufferBytes == 0 || config.reconnectBufferBytes > (1u << 30)) {
        return std::string("reconnectBufferBytes must be from 1 to 1 GiB");
    }
    s.reconnectBufferBytes = static_cast<int>(config.reconnectBufferBytes);
    if (config.pendingMessages == 0 || config.pendingMessages > (1u << 24)) {
        return std::string("pendingMessages must be from 1 to 16777216");
    }
    s.pendingMessages = static_cast<int>(config.pendingMessages);
    s.sendAsap = config.sendAsap != 0;
    // The stream fields are checked in JetStream mode alone. In Core mode a bad stream name is no
    // reason to refuse, and these settings keep their initial values.
    if (s.jetStream) {
        if (config.streamName == nullptr || *config.streamName == '\0') return std::string("no stream name");
        s.streamName = config.streamName;
        if (!isJetStreamName(s.streamName)) {
            return std::string(
                "the stream name holds '.', '*', '>', '/', whitespace, a control byte, a quote or a "
                "backslash, or is over 64 bytes");
        }
        if (config.streamReplicas < 1 || config.streamReplicas > 5) return std::string("streamReplicas must be 1 to 5");
        s.streamReplicas = static_cast<int>(config.streamReplicas);
        if (config.duplicateWindowSeconds == 0) return std::string("duplicateWindowSeconds is 0");
        s.duplicateWindow = std::chrono::seconds(config.duplicateWindowSeconds);
        // Null means no durable name and leaves the optional empty. An empty string is not the
        // same: it goes through the name check and is refused.
        if (config.durableName != nullptr) {
            s.durableName = config.durableName;
            if (!isJetStreamName(*s.durableName)) {
                return std::string(
                    "the durable name is empty, holds '.', '*', '>', '/', whitespace, a control "
                    "byte, a quote or a backslash, or is over 64 bytes");
            }
        }
        if (config.ackWaitMs < 100) return std::string("ackWaitMs is below 100");
        s.ackWait = std::chrono::milliseconds(config.ackWaitMs);
        if (config.resendCapacity == 0) return std::string("resendCapacity is 0");
        s.resendCapacity = config.resendCapacity;
        // Any value is taken here, 0 included.
        s.forgetConsumerAfter = std::chrono::seconds(config.forgetConsumerAfterSeconds);
    }
    s.statusCallback = config.statusCallback;
    // Kept as a bare pointer: what it points to is not copied and stays the caller's to keep
    // alive.
    s.statusUserData = config.statusUserData;
    return std::nullopt;
}

}  // namespace vrel::NatsBridge
