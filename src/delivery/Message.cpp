/*
 * Packs three strings back to back, each followed by a NUL, into the inline array or one heap
 * block. The stored sizes locate each string, and a null heap pointer means the bytes are inline.
 * Construction and moving both start from the empty state, then assign or move-assign fills it.
 */
#include "delivery/Message.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vrel::MessageBroker {
namespace {

std::uint32_t checkedSize(std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max() - 3) throw std::length_error("message string too long");
    return static_cast<std::uint32_t>(size);
}

}  // namespace

// One NUL per empty string: with all sizes 0 the views start at bytes 0, 1 and 2.
Message::Message() noexcept : inlineText{'\0', '\0', '\0'} {}

Message::Message(std::string_view topic, std::string_view data1, std::string_view data2) : Message() {
    assign(topic, data1, data2);
}

Message::Message(Message&& other) noexcept : Message() { *this = std::move(other); }

Message& Message::operator=(Message&& other) noexcept {
    if (this == &other) return *this;
    topicSize = other.topicSize;
    data1Size = other.data1Size;
    data2Size = other.data2Size;
    heap = std::move(other.heap);
    // The heap pointer and sizes are already taken over, so null here means the source was inline.
    if (!heap) std::memcpy(inlineText, other.inlineText, byteCount());
    other.clear();  // the source's sizes no longer describe any buffer
    return *this;
}

void Message::clear() noexcept {
    heap.reset();
    topicSize = data1Size = data2Size = 0;
    inlineText[0] = inlineText[1] = inlineText[2] = '\0';
}

void Message::assign(std::string_view topic, std::string_view data1, std::string_view data2) {
    const std::uint32_t sizes[3] = {checkedSize(topic.size()), checkedSize(data1.size()), checkedSize(data2.size())};
    // In 64 bits: three sizes of up to 4 GiB each would wrap a 32-bit size_t.
    const std::uint64_t wanted = std::uint64_t{sizes[0]} + sizes[1] + sizes[2] + 3;
    if (wanted > std::numeric_limits<std::size_t>::max()) throw std::length_error("message too long");
    const auto total = static_cast<std::size_t>(wanted);
    std::unique_ptr<char[]> block;
    // Strings totalling 85 bytes make 88 with their NULs and stay inline; 86 need a block.
    if (total > inlineCapacity) block = std::make_unique_for_overwrite<char[]>(total);
    // Nothing changes until the memory is there.
    char* out = block ? block.get() : inlineText;
    // "ab", "c" and "" become ab\0c\0\0, with data1 at offset 3 and data2 at 5.
    for (const std::string_view part : {topic, data1, data2}) {
        std::memcpy(out, part.data(), part.size());
        out += part.size();
        *out++ = '\0';
    }
    // A null block also frees any earlier heap buffer, switching text() to the inline bytes.
    heap = std::move(block);
    topicSize = sizes[0];
    data1Size = sizes[1];
    data2Size = sizes[2];
}

}  // namespace vrel::MessageBroker
