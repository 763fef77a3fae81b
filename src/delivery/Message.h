// One published message: its three strings, in publish order, held in one
// buffer that the message owns. Small messages (the common case) fit in the
// message itself, so publishing them allocates nothing; larger ones take one
// heap block for all three strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vrel::MessageBroker {

class Message {
public:
    Message() noexcept;
    // Copies the three strings; throws std::bad_alloc for a large message
    // that finds no memory, std::length_error beyond 4 GiB.
    Message(std::string_view topic, std::string_view data1, std::string_view data2);
    // Moving leaves the source empty. Messages are moved, never copied.
    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() = default;

    // Replaces the strings with copies of these; on a throw (as the
    // constructor's) the message is unchanged.
    void assign(std::string_view topic, std::string_view data1, std::string_view data2);
    // Back to the empty message, freeing a large message's buffer.
    void clear() noexcept;
    // Whether the strings are in a buffer of their own.
    bool onHeap() const noexcept { return heap != nullptr; }

    // Each view ends just before a NUL byte, so data() is a C string.
    std::string_view topic() const noexcept { return {text(), topicSize}; }
    std::string_view data1() const noexcept { return {text() + topicSize + 1, data1Size}; }
    std::string_view data2() const noexcept { return {text() + topicSize + data1Size + 2, data2Size}; }

private:
    // Sized so that a queue node (see QueueNode.h) is two cache lines.
    static constexpr std::size_t inlineCapacity = 88;

    // Of an inline message, the only kind whose bytes are ever counted.
    std::size_t byteCount() const noexcept { return std::size_t{topicSize} + data1Size + data2Size + 3; }
    const char* text() const noexcept { return heap ? heap.get() : inlineText; }

    std::uint32_t topicSize = 0;
    std::uint32_t data1Size = 0;
    std::uint32_t data2Size = 0;
    std::unique_ptr<char[]> heap;  // null when the strings are inline
    char inlineText[inlineCapacity];
};

}  // namespace vrel::MessageBroker
