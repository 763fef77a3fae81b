// Local topics and NATS subjects, one to one. Under the namespace N (one or
// more tokens), each "/" level of a local topic is one token:
//
//   "a/b" -> "N.a.b"     "" -> "N._"     "a//b" -> "N.a._.b"     "/a" -> "N._.a"
//
// A level is kept as it is when it holds only the bytes [A-Za-z0-9-]; every
// other byte becomes "_XX" (upper-case hex), and an empty level is "_"
// alone. Subjects made so hold only [A-Za-z0-9_.-], never an empty token,
// whitespace or a wildcard; decoding accepts only such canonical subjects,
// so the mapping is a bijection between byte strings and the subjects it
// makes. NATS servers silently drop or split subjects with empty tokens or
// whitespace, which is why nothing unencoded is ever published.
//
// The server closes a connection whose protocol line is longer than its
// max_control_line (4096 bytes by default); a subject over the mapping's
// limit is refused as unmappable instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::NatsBridge {

class SubjectMapping {
public:
    // Room left in the server's default 4096-byte control line for the
    // command, the reply subject of a JetStream acknowledgement and sizes.
    static constexpr std::size_t defaultMaxSubjectBytes = 3840;

    // `subjectNamespace` is valid (see validateNamespace).
    SubjectMapping(std::string subjectNamespace, std::size_t maxSubjectBytes = defaultMaxSubjectBytes);

    const std::string& subjectNamespace() const noexcept { return prefix; }
    std::size_t maxSubjectBytes() const noexcept { return limit; }

    // The subject of a local topic, into `subject`; false (and `subject`
    // unspecified) when it would be longer than the limit.
    bool toSubject(std::string_view topic, std::string& subject) const;

    // The local topic of a subject, into `topic`; false unless the subject
    // lies below the namespace and is canonical.
    bool toTopic(std::string_view subject, std::string& topic) const;

    // The subscriptions that bring in "T and everything below" for a
    // normalised prefix T (one trailing "/" dropped; lists of prefixes are
    // reduced by Bridges::normalisePrefixes first): "N.enc(T)" and
    // "N.enc(T).>", or "N.>" alone for the empty prefix. The two are
    // disjoint (">" needs one more token), so no message comes twice. A
    // prefix that still ends with "/" receives nothing locally and gets no
    // subscription. Empty when a subscription would be over the limit.
    std::vector<std::string> subscriptions(std::string_view prefix) const;

private:
    std::string prefix;  // N
    std::size_t limit;
};

// Empty when `subjectNamespace` is usable: dot-separated non-empty tokens of
// [A-Za-z0-9_-], at most 256 bytes. Else the reason.
std::string validateNamespace(std::string_view subjectNamespace);

// Whether a subject (no wildcards) matches a subscription subject with NATS's
// rules: tokens split at ".", "*" one token, a last ">" one or more tokens.
bool subjectMatches(std::string_view subscription, std::string_view subject) noexcept;

}  // namespace vrel::NatsBridge
