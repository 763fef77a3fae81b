// The message record: its three strings in one buffer, inline or on the heap.
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "delivery/Message.h"

namespace tmbtest {
namespace {

using vrel::MessageBroker::Message;

// The queue moves messages into and out of its nodes and relies on moves
// that cannot fail.
static_assert(std::is_nothrow_move_constructible_v<Message>);
static_assert(std::is_nothrow_move_assignable_v<Message>);

void expectEmpty(const Message& message) {
    EXPECT_EQ(message.topic(), "");
    EXPECT_EQ(message.data1(), "");
    EXPECT_EQ(message.data2(), "");
    EXPECT_EQ(*message.data2().data(), '\0');
}

TEST(Message, MovingLeavesTheSourceEmptyInlineAndOnTheHeap) {
    const std::string large(200, 'x');  // beyond the inline buffer
    for (const std::string& text : {std::string("small"), large}) {
        SCOPED_TRACE(text.size());
        Message source(text, "one", text);
        Message moved(std::move(source));
        EXPECT_EQ(moved.topic(), text);
        EXPECT_EQ(moved.data1(), "one");
        EXPECT_EQ(moved.data2(), text);
        expectEmpty(source);  // NOLINT(bugprone-use-after-move): what a moved-from message holds

        Message assigned("old", "old", "old");
        assigned = std::move(moved);
        EXPECT_EQ(assigned.topic(), text);
        EXPECT_EQ(assigned.data2(), text);
        expectEmpty(moved);  // NOLINT(bugprone-use-after-move)
    }
}

TEST(Message, StringsKeepTheirBytesAndEndInAZeroByte) {
    const std::string every = [] {
        std::string bytes;
        for (int byte = 1; byte <= 255; ++byte) bytes += static_cast<char>(byte);
        return bytes;
    }();
    const Message message(every, "", every + every);
    EXPECT_EQ(message.topic(), every);
    EXPECT_EQ(message.data1(), "");
    EXPECT_EQ(message.data2(), every + every);
    for (const std::string_view part : {message.topic(), message.data1(), message.data2()}) {
        EXPECT_EQ(part.data()[part.size()], '\0');
    }
}

}  // namespace
}  // namespace tmbtest
