// Local topics and MQTT topics, both ways; the import filters; and every
// topic MQTT cannot carry.
#include <gtest/gtest.h>

#include <string>

#include "TopicMapping.h"

namespace {

using vrel::MqttBridge::TopicMapping;
using vrel::MqttBridge::Unmappable;
using vrel::MqttBridge::validateNamespace;
using vrel::MqttBridge::validatePrefix;

// Checks the mapping of local topics to MQTT topics and back, and the rules for namespaces and
// prefixes. toMqtt writes the image and returns a reason, which is none on success; toLocal undoes
// it and returns false outside the namespace. The validators answer with a text that is empty when
// the input is accepted. Each mapping is built from a namespace and a limit on levels.
TEST(TopicMapping, EveryTopicOfThePrefixTableHasAnImageAndComesBack) {
    const TopicMapping mapping("P", 200);
    // The published topics of the README's prefix table, empty levels and all.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"a/b/c", "P/a/b/c"}, {"a/b/", "P/a/b/"}, {"a/b//", "P/a/b//"},   {"/a", "P//a"},
        {"/a/b", "P//a/b"},   {"a//b", "P/a//b"}, {"a//b/c", "P/a//b/c"}, {"ab", "P/ab"},
        {"a/", "P/a/"},       {"/", "P//"},       {"//", "P///"},         {"", "P/"},
    };
    // The namespace and one slash go in front and the topic stays as it is: "/a" becomes "P/" +
    // "/a" = "P//a".
    for (const auto& [local, mqtt] : table) {
        std::string image;
        ASSERT_EQ(mapping.toMqtt(local, image), Unmappable::none) << local;
        EXPECT_EQ(image, mqtt);
        // A view owns no characters, so image is left unchanged until back has been compared.
        std::string_view back;
        ASSERT_TRUE(mapping.toLocal(image, back)) << image;
        EXPECT_EQ(back, local);
    }
    // Outside the namespace: no local topic.
    for (const char* foreign : {"P", "Q/a", "PP/a", "p/a", "", "/P/a"}) {
        // The namespace must match with its slash and in case: "P" lacks the slash, "PP/a" only
        // begins alike.
        std::string_view local;
        EXPECT_FALSE(mapping.toLocal(foreign, local)) << foreign;
    }
}

TEST(TopicMapping, TopicsMqttCannotCarryAreRefusedWithTheirReason) {
    // The limit of 10 counts the namespace's own two levels, which leaves eight for the local
    // topic.
    const TopicMapping mapping("site/a", 10);
    // MQTT sends a string's length in two bytes, hence 65535; the 7 are the bytes of "site/a/".
    const std::string ok(65535 - 7, 'x');
    const std::vector<std::pair<std::string, Unmappable>> table = {
        {"a/+/b", Unmappable::wildcard},
        {"a/#", Unmappable::wildcard},
        {"+", Unmappable::wildcard},
        {"\xff", Unmappable::invalidUtf8},
        {"a\xc3", Unmappable::invalidUtf8},         // cut short
        {"\xc0\xaf", Unmappable::invalidUtf8},      // overlong "/"
        {"\xed\xa0\x80", Unmappable::invalidUtf8},  // a surrogate
        {"tab\there", Unmappable::invalidUtf8},     // a control character
        {"\xc2\x85", Unmappable::invalidUtf8},      // C1 control
        {"\xef\xbf\xbf", Unmappable::invalidUtf8},  // non-character U+FFFF
        {ok, Unmappable::none},                     // exactly 65,535 bytes with "site/a/"
        {ok + "x", Unmappable::tooLong},
        {"1/2/3/4/5/6/7", Unmappable::none},    // 2 + 7 = 9 levels
        {"1/2/3/4/5/6/7/8", Unmappable::none},  // 10
        {"1/2/3/4/5/6/7/8/9", Unmappable::tooManyLevels},
        {"caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", Unmappable::none},  // é, €, an emoji
    };
    for (const auto& [local, expected] : table) {
        std::string image;
        // Cut to 40 bytes, since the longest rows would fill the failure text with over 65,000.
        EXPECT_EQ(mapping.toMqtt(local, image), expected) << '"' << local.substr(0, 40) << '"';
    }
}

// In MQTT "P/a/#" matches "P/a" itself as well as all below it, so one filter serves a whole
// prefix.
TEST(TopicMapping, ImportFiltersAreOneHashFilterPerPrefix) {
    const TopicMapping mapping("P", 200);
    EXPECT_EQ(mapping.importFilter(""), "P/#");
    EXPECT_EQ(mapping.importFilter("a"), "P/a/#");
    EXPECT_EQ(mapping.importFilter("a/b"), "P/a/b/#");
    EXPECT_EQ(mapping.importFilter("/a"), "P//a/#");
}

// An empty prefix is accepted, standing for the whole tree, while an empty namespace is refused.
// One trailing slash is accepted on a prefix, two are not.
TEST(TopicMapping, NamespacesAndPrefixesThatAreRefused) {
    for (const char* good : {"P", "site/line-1", "caf\xc3\xa9"}) EXPECT_EQ(validateNamespace(good), "") << good;
    for (const char* bad : {"", "$SYS", "a/+", "#", "a\x01", "\xff"}) EXPECT_NE(validateNamespace(bad), "") << bad;
    for (const char* good : {"", "a", "a/", "/a", "a//b"}) EXPECT_EQ(validatePrefix(good), "") << good;
    for (const char* bad : {"a/+", "a/#", "a//", "\xfe"}) EXPECT_NE(validatePrefix(bad), "") << bad;
}

}  // namespace
