// The topic <-> subject mapping: exact images, round trips of hostile
// topics, refusal of non-canonical subjects, the length limit, and the
// subscriptions of a prefix held against the local broker's own rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SubjectMapping.h"
#include "helpers/MatchingRule.h"
#include "subscriptions/SubscriptionTable.h"

using vrel::NatsBridge::SubjectMapping;
using vrel::NatsBridge::subjectMatches;
using vrel::NatsBridge::validateNamespace;

namespace {

// The explicit size keeps zero bytes inside the string; construction from a bare C string would
// stop at the first one.
std::string bytes(const char* text, std::size_t size) { return {text, size}; }

std::vector<std::string> hostileTopics() {
    std::vector<std::string> topics{"",         "/",       "//",    "a",    "a//b",        "/a",           "a/",
                                    "ab",       "a b/c d", "a.b/c", "*",    ">",           "a/*/>",        "%41/%",
                                    "_/__/_5F", "A-z/0-9", "a\tb",  "\r\n", "caf\xc3\xa9", "\xff\xfe/\x7f"};
    // Size 4 covers both zero bytes, the 0x01 and the slash, so the second level is a single zero
    // byte.
    topics.push_back(bytes("\x00\x01/\x00", 4));
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += i == 0 ? "l" : "/l";
    topics.push_back(deep);
    std::string allEscaped;
    // The values stay within 0x80 to 0xBF, so each byte needs an escape of three characters: 1,200
    // * 3 = 3,600, before the namespace and its dot.
    for (int i = 0; i < 1200; ++i) allEscaped += static_cast<char>(0x80 + i % 64);
    topics.push_back(allEscaped);  // 3,600 bytes as a subject: just under the limit
    return topics;
}

}  // namespace

// A level becomes one token after the namespace. An empty level is a lone "_", and an escaped byte
// is "_" with two upper-case hex digits. A literal "_" therefore has to be escaped itself, as
// "_5F", or it would read as an empty level.
TEST(SubjectMapping, ImagesOfLevels) {
    const SubjectMapping mapping("N");
    const struct {
        std::string topic;
        const char* subject;
    } cases[] = {{"a/b", "N.a.b"},    {"", "N._"},
                 {"a//b", "N.a._.b"}, {"/a", "N._.a"},
                 {"a/", "N.a._"},     {"/", "N._._"},
                 {"a b", "N.a_20b"},  {"a.b", "N.a_2Eb"},
                 {"_", "N._5F"},      {"*", "N._2A"},
                 {">", "N._3E"},      {"%", "N._25"},
                 {"\xff", "N._FF"},   {bytes("\0", 1), "N._00"},
                 {"Az-09", "N.Az-09"}};
    for (const auto& c : cases) {
        std::string subject;
        ASSERT_TRUE(mapping.toSubject(c.topic, subject)) << c.subject;
        EXPECT_EQ(subject, c.subject);
    }
    // Dots in the namespace pass through unescaped, so this subject has four tokens for a topic of
    // two levels.
    const SubjectMapping deep("org.app");
    std::string subject;
    ASSERT_TRUE(deep.toSubject("x/y", subject));
    EXPECT_EQ(subject, "org.app.x.y");
}

TEST(SubjectMapping, HostileTopicsRoundTripIntoCleanSubjects) {
    const SubjectMapping mapping("tmb.core");
    for (const std::string& topic : hostileTopics()) {
        std::string subject;
        ASSERT_TRUE(mapping.toSubject(topic, subject)) << topic.size();
        for (const char c : subject) {
            const bool clean = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                               c == '_' || c == '.';
            ASSERT_TRUE(clean) << subject;
        }
        // An empty token would show as two dots in a row or a dot at the end. Empty levels must
        // not cause either: "//" gives "tmb.core._._._".
        EXPECT_EQ(subject.find(".."), std::string::npos) << subject;
        EXPECT_NE(subject.back(), '.');
        std::string back;
        ASSERT_TRUE(mapping.toTopic(subject, back)) << subject;
        EXPECT_EQ(back, topic);
    }
}

// A subject is accepted only in the exact form toSubject() would write, so that no two subjects
// yield the same topic. "N._41" is refused because "A" is written plain, "N._5f" for its
// lower-case digit, and "N._6" because the escape is cut short.
TEST(SubjectMapping, RefusesSubjectsThatAreNotCanonicalOrOutside) {
    const SubjectMapping mapping("N");
    const std::string refused[] = {
        "N",      "N.",    "N..a",   "N.a..b", "N.a.",           ".N.a",  "M.a",    "NN.a", "N._41",
        "N.__",   "N._5f", "N._6",   "N.a_",   "N.a_G0",         "N.a b", "N.*",    "N.>",  "N.a\tb",
        "N.\xff", "N.a_2", "N._2E_", "Nx.a",   bytes("N.\0", 3), "N._2F", "N.a_2Fb"};  // "/" ends a level, it is never
                                                                                       // a byte of one
    for (const std::string& subject : refused) {
        std::string topic;
        EXPECT_FALSE(mapping.toTopic(subject, topic)) << subject;
    }
}

// The limit counts the whole subject, namespace and escapes included, and a subject exactly at the
// limit still passes.
TEST(SubjectMapping, LengthLimitRefusesTopicsAndPrefixes) {
    const SubjectMapping mapping("N", 100);
    std::string subject;
    EXPECT_TRUE(mapping.toSubject(std::string(98, 'a'), subject));  // "N." + 98 = 100
    EXPECT_EQ(subject.size(), 100u);
    EXPECT_FALSE(mapping.toSubject(std::string(99, 'a'), subject));
    EXPECT_FALSE(mapping.toSubject(std::string(33, ' '), subject));     // 2 + 99 bytes escaped
    EXPECT_EQ(mapping.subscriptions(std::string(96, 'a')).size(), 2u);  // "N.<96>.>" is 100
    // The exact subject would fit with its 99 bytes, but the one ending in ".>" needs 101. The
    // result is then empty rather than half of the pair, which would miss the topics below the
    // prefix.
    EXPECT_TRUE(mapping.subscriptions(std::string(97, 'a')).empty());
    // This one takes the default limit, which must also admit the longest of hostileTopics(),
    // 3,609 bytes under "tmb.core".
    const SubjectMapping standard("N");
    EXPECT_FALSE(standard.toSubject(std::string(65536, 'a'), subject));  // would close the connection
}

// For each prefix and topic, the subscriptions together must match exactly once where the local
// rule matches, and not at all where it doesn't. Counting the copies also catches two
// subscriptions that overlap and would deliver a message twice.
TEST(SubjectMapping, SubscriptionsOfAPrefixMatchTheLocalRule) {
    const SubjectMapping mapping("N");
    const std::vector<std::string> prefixes{"", "a", "a/", "/", "a/b", "*", "a b", "\xff\xfe", "a//", "a/b/"};
    for (const std::string& raw : prefixes) {
        // Both sides of the comparison get the normalized prefix; the raw one serves only the
        // failure message.
        const std::string_view stored = vrel::MessageBroker::SubscriptionTable::normalizeTopic(raw);
        const std::vector<std::string> subscriptions = mapping.subscriptions(stored);
        for (const std::string& topic : hostileTopics()) {
            std::string subject;
            ASSERT_TRUE(mapping.toSubject(topic, subject));
            int copies = 0;
            for (const std::string& s : subscriptions) copies += subjectMatches(s, subject) ? 1 : 0;
            EXPECT_EQ(copies, tmbtest::ruleMatches(stored, topic) ? 1 : 0)
                << "prefix '" << raw << "' topic '" << topic << "'";
        }
    }
    // One subscription is enough here, since even the empty topic has a token, "_", for ">" to
    // match. A non-empty prefix needs two, because "N.a.b.>" does not match "N.a.b" itself.
    EXPECT_EQ(mapping.subscriptions(""), (std::vector<std::string>{"N.>"}));
    EXPECT_EQ(mapping.subscriptions("a/b"), (std::vector<std::string>{"N.a.b", "N.a.b.>"}));
}

// Tokens are compared whole, "*" stands for exactly one token and ">" for one or more, which is
// why "N.>" does not match "N".
TEST(SubjectMapping, NatsMatchingRule) {
    const struct {
        const char* subscription;
        const char* subject;
        bool matches;
    } cases[] = {{"N.>", "N.a", true},    {"N.>", "N", false},     {"N.>", "N.a.b", true},   {"N.a", "N.a", true},
                 {"N.a", "N.a.b", false}, {"N.a.>", "N.a", false}, {"N.a.>", "N.a.b", true}, {"N.*.b", "N.x.b", true},
                 {"N.*", "N.x.y", false}, {"N.a", "N.ab", false},  {"N.ab", "N.a", false},   {"M.>", "N.a", false}};
    for (const auto& c : cases) EXPECT_EQ(subjectMatches(c.subscription, c.subject), c.matches) << c.subscription;
}

// An empty result means the namespace is accepted; any other text is a refusal.
TEST(SubjectMapping, Namespaces) {
    for (const char* good : {"N", "tmb", "org.app-1", "a_b.c"}) EXPECT_EQ(validateNamespace(good), "") << good;
    for (const char* bad : {"", ".", "a.", ".a", "a..b", "a b", "a.*", "a.>", "a/b", "caf\xc3\xa9"}) {
        EXPECT_NE(validateNamespace(bad), "") << bad;
    }
    // Each character here is allowed, so the length alone causes the refusal.
    EXPECT_NE(validateNamespace(std::string(257, 'a')), "");
}
