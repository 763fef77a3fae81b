// The checks every bridge makes of its C configuration before anything
// starts, transport aside: prefix lists (a count with its list, no null
// entry, each prefix one a local topic can fall under, normalised), the
// drop policy and optional texts. A refusal's text names the field; where
// a bridge's C interface words a refusal its own way, the wording is its.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ExportQueue.h"
#include "PrefixRules.h"

namespace vrel::Bridges {

// How a bridge words the refusals of a prefix list named `what`.
struct ListWording {
    const char* countWithoutList;  // after `what`: a count but a null list
    const char* nullBefore;        // before `what`: an entry is null
    const char* nullAfter;         // after `what`
    bool whatBeforeReason;         // an invalid prefix: "<what>: <reason>" rather than the reason alone
};

// The reason a prefix is refused whatever the transport: the local broker
// stores "a//" as "a/", which no topic falls under. Empty when it is not.
std::string deadEndPrefix(std::string_view prefix);

// Reads `count` prefixes from `list`, checks each with `reasonAgainst`
// (empty: accepted) as it comes, and stores them normalised. The reason
// the list is refused, or nothing.
template <typename ReasonAgainst>
std::optional<std::string> readPrefixList(const char* const* list, std::size_t count, const char* what,
                                          const ListWording& wording, ReasonAgainst reasonAgainst,
                                          std::vector<std::string>& out);

// A C caller's drop policy: 0 drops the newest, 1 the oldest; false for
// any other value.
bool dropPolicyOf(int value, ExportQueue::Policy& policy) noexcept;

// A copy of `text`, or nothing for null.
std::optional<std::string> optionalText(const char* text);

template <typename ReasonAgainst>
std::optional<std::string> readPrefixList(const char* const* list, std::size_t count, const char* what,
                                          const ListWording& wording, ReasonAgainst reasonAgainst,
                                          std::vector<std::string>& out) {
    if (count > 0 && list == nullptr) return std::string(what) + wording.countWithoutList;
    std::vector<std::string> raw;
    for (std::size_t i = 0; i < count; ++i) {
        if (list[i] == nullptr) return wording.nullBefore + std::string(what) + wording.nullAfter;
        if (std::string reason = reasonAgainst(std::string_view(list[i])); !reason.empty()) {
            return wording.whatBeforeReason ? std::string(what) + ": " + reason : reason;
        }
        raw.emplace_back(list[i]);
    }
    out = normalisePrefixes(raw);
    return std::nullopt;
}

}  // namespace vrel::Bridges
