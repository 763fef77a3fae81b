// The payload: data1, one zero byte, data2; and what comes from foreign
// clients.
#include <gtest/gtest.h>

#include <string>

#include "Payload.h"

namespace {

using vrel::Bridges::appendPayload;
using vrel::Bridges::decodePayload;
using namespace std::string_literals;

TEST(Payload, EveryPairOfStringsSurvivesTheRoundTrip) {
    std::string every;
    // Zero is left out because it separates data1 from data2; an int counter can pass 255 and end
    // the loop.
    for (int byte = 1; byte <= 255; ++byte) every += static_cast<char>(byte);
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"", ""}, {"temperature", "21.5"}, {"", "x"}, {"x", ""}, {every, every}};
    for (const auto& [data1, data2] : pairs) {
        std::string payload;
        appendPayload(data1, data2, payload);
        // The extra byte is the separator, so even two empty strings give 1 byte.
        EXPECT_EQ(payload.size(), data1.size() + data2.size() + 1) << "never empty";
        std::string_view back1;
        std::string_view back2;
        ASSERT_TRUE(decodePayload(payload, back1, back2));
        EXPECT_EQ(back1, data1);
        EXPECT_EQ(back2, data2);
    }
}

TEST(Payload, ForeignPayloadsWithoutAZeroByteAreAllData1AndASecondZeroIsRefused) {
    // The s suffix keeps embedded zeros: converted from a plain literal, "a\0b" would end at the
    // first one and become "a".
    const std::vector<std::tuple<std::string, bool, std::string, std::string>> table = {
        {"plain text", true, "plain text", ""},
        {"", true, "", ""},
        {"\0"s, true, "", ""},
        {"a\0b"s, true, "a", "b"},
        {"a\0b\0c"s, false, "", ""},
        {"\0\0"s, false, "", ""},
    };
    for (const auto& [payload, accepted, data1, data2] : table) {
        // Preset so that accepted rows expecting an empty string prove that decodePayload wrote
        // it.
        std::string_view d1 = "unset";
        std::string_view d2 = "unset";
        EXPECT_EQ(decodePayload(payload, d1, d2), accepted) << payload.size();
        // After a refusal the outputs are not checked; the empty strings in those rows only fill
        // the columns.
        if (accepted) {
            EXPECT_EQ(d1, data1);
            EXPECT_EQ(d2, data2);
        }
    }
}

}  // namespace
