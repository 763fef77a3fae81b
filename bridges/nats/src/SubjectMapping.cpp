/*
 * Encodes topics into subjects and back, and matches subjects against subscriptions. Both
 * directions walk level by level and share keptAsIs, which decides what is escaped and what a
 * decoder accepts unescaped, so changing it changes both at once. toSubject and subscriptions go
 * through encodeTopic, which makes a subscription's literal part equal to the subjects published
 * for the same topic. The namespace is put in front as it is and compared as it is, so
 * validateNamespace has to have accepted it beforehand.
 */
#include "SubjectMapping.h"

#include <array>

namespace vrel::NatsBridge {
namespace {

// '_' is left out on purpose: as the escape sign it must itself be written "_5F", or a topic level
// "_" would look like an empty one.
constexpr bool keptAsIs(unsigned char byte) noexcept {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-';
}

constexpr std::array<char, 16> hexDigits{'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// -1 unless an upper-case hex digit.
constexpr int hexValue(char digit) noexcept {
    if (digit >= '0' && digit <= '9') return digit - '0';
    if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
    return -1;
}

// Appends the token of one level; false as soon as `out` passes `limit`.
bool appendLevel(std::string_view level, std::string& out, std::size_t limit) {
    // An empty level still needs a token, since NATS subjects cannot have empty ones.
    if (level.empty()) {
        out += '_';
        return out.size() <= limit;
    }
    for (const char c : level) {
        const auto byte = static_cast<unsigned char>(c);
        if (keptAsIs(byte)) {
            out += c;
        } else {
            out += '_';
            out += hexDigits[byte >> 4];
            out += hexDigits[byte & 0xF];
        }
        // Checked per byte, so a huge topic is given up soon after the limit instead of being
        // encoded whole. "a b" grows to "a_20b", and `out` may pass the limit by up to three bytes
        // before this returns.
        if (out.size() > limit) return false;
    }
    return true;
}

// Decodes one canonical token; false if it is not one.
bool appendDecoded(std::string_view token, std::string& out) {
    if (token.empty()) return false;
    if (token == "_") return true;  // an empty level
    for (std::size_t i = 0; i < token.size(); ++i) {
        const auto byte = static_cast<unsigned char>(token[i]);
        if (keptAsIs(byte)) {
            out += token[i];
            continue;
        }
        // An escape needs three bytes, itself included, so "_4" at the end of a token is refused
        // before the digits are read.
        if (byte != '_' || token.size() - i < 3) return false;
        const int high = hexValue(token[i + 1]);
        const int low = hexValue(token[i + 2]);
        if (high < 0 || low < 0) return false;
        const auto decoded = static_cast<unsigned char>(high * 16 + low);
        if (keptAsIs(decoded)) return false;  // "_41" would be a second spelling of "A"
        if (decoded == '/') return false;     // "_2F" would be a second spelling of a level's end
        out += static_cast<char>(decoded);
        // Skips the two digits; the loop's own step passes the '_'.
        i += 2;
    }
    return true;
}

// Builds the subject in `out`, replacing what it held. A topic ending in '/' has an empty last
// level, so "a/" becomes "N.a._", distinct from "N.a". When this returns false, `out` holds a
// cut-off subject.
bool encodeTopic(std::string_view ns, std::string_view topic, std::string& out, std::size_t limit) {
    out.assign(ns);
    if (out.size() > limit) return false;
    for (;;) {
        out += '.';
        const std::size_t slash = topic.find('/');
        if (!appendLevel(topic.substr(0, slash), out, limit)) return false;
        if (slash == std::string_view::npos) return out.size() <= limit;
        topic.remove_prefix(slash + 1);
    }
}

}  // namespace

SubjectMapping::SubjectMapping(std::string subjectNamespace, std::size_t maxSubjectBytes)
    : prefix(std::move(subjectNamespace)), limit(maxSubjectBytes) {}

bool SubjectMapping::toSubject(std::string_view topic, std::string& subject) const {
    return encodeTopic(prefix, topic, subject, limit);
}

bool SubjectMapping::toTopic(std::string_view subject, std::string& topic) const {
    // The length test comes first: it keeps the index in range and demands at least one byte after
    // the dot. Comparing the dot as well keeps a namespace "N" from claiming "Nx.a". On a later
    // failure `topic` may hold the levels decoded so far.
    if (subject.size() <= prefix.size() + 1 || subject[prefix.size()] != '.' ||
        subject.substr(0, prefix.size()) != prefix) {
        return false;
    }
    std::string_view rest = subject.substr(prefix.size() + 1);
    topic.clear();
    for (;;) {
        const std::size_t dot = rest.find('.');
        if (!appendDecoded(rest.substr(0, dot), topic)) return false;
        if (dot == std::string_view::npos) return true;
        topic += '/';
        rest.remove_prefix(dot + 1);
    }
}

std::vector<std::string> SubjectMapping::subscriptions(std::string_view normalisedPrefix) const {
    std::vector<std::string> subjects;
    if (normalisedPrefix.empty()) {
        subjects.push_back(prefix + ".>");
        return subjects;
    }
    if (normalisedPrefix.back() == '/') return subjects;
    std::string exact;
    // The 2 is for ".>", the longer of the two subscriptions, so either both fit or none is
    // returned.
    if (!encodeTopic(prefix, normalisedPrefix, exact, limit) || exact.size() + 2 > limit) return subjects;
    subjects.push_back(exact + ".>");
    // `exact` is moved from last, since the wildcard form above is built from it; inserting in
    // front puts the exact subject first.
    subjects.insert(subjects.begin(), std::move(exact));
    return subjects;
}

std::string validateNamespace(std::string_view subjectNamespace) {
    if (subjectNamespace.empty()) return "the subject namespace is empty";
    if (subjectNamespace.size() > 256) return "the subject namespace is longer than 256 bytes";
    std::string_view rest = subjectNamespace;
    for (;;) {
        const std::size_t dot = rest.find('.');
        const std::string_view token = rest.substr(0, dot);
        if (token.empty()) return "the subject namespace has an empty token";
        for (const char c : token) {
            // '_' is allowed here though topics escape it, because the namespace is not decoded.
            if (!keptAsIs(static_cast<unsigned char>(c)) && c != '_') {
                return "the subject namespace holds a byte outside [A-Za-z0-9_-] in a token";
            }
        }
        // A trailing dot does not end here: "a." leaves an empty rest, which the next round
        // refuses as an empty token.
        if (dot == std::string_view::npos) return {};
        rest.remove_prefix(dot + 1);
    }
}

bool subjectMatches(std::string_view subscription, std::string_view subject) noexcept {
    for (;;) {
        const std::size_t subDot = subscription.find('.');
        const std::string_view pattern = subscription.substr(0, subDot);
        // '>' is a wildcard as the last token alone; elsewhere it is compared as plain text.
        if (pattern == ">" && subDot == std::string_view::npos) return !subject.empty();
        if (subject.empty()) return false;
        const std::size_t dot = subject.find('.');
        const std::string_view token = subject.substr(0, dot);
        if (pattern != "*" && pattern != token) return false;
        // Both must run out together: "a.b" does not match "a.b.c", and "a.>" does not match "a",
        // which has no token left for the '>'.
        if (subDot == std::string_view::npos || dot == std::string_view::npos) {
            return subDot == std::string_view::npos && dot == std::string_view::npos;
        }
        subscription.remove_prefix(subDot + 1);
        subject.remove_prefix(dot + 1);
    }
}

}  // namespace vrel::NatsBridge
