// The export queue's bounds, drop policies and wake-up requests.
#include <gtest/gtest.h>

#include "ExportQueue.h"

namespace {

using vrel::Bridges::ExportQueue;

// Builds the name, a zero byte, then payloadBytes of 'x', so an item takes name + 1 + payloadBytes
// bytes: 3 for item("a"). topicSize tells where the name ends.
ExportQueue::Item item(const std::string& name, std::size_t payloadBytes = 1) {
    ExportQueue::Item it;
    it.bytes = name;
    it.topicSize = name.size();
    it.bytes += '\0';
    it.bytes.append(payloadBytes, 'x');
    return it;
}

std::vector<std::string> takeAll(ExportQueue& queue) {
    std::deque<ExportQueue::Item> out;
    queue.take(out, 1000);
    std::vector<std::string> names;
    for (const auto& it : out) names.emplace_back(it.topic());
    return names;
}

// With 3-byte items the 1000-byte bound is out of reach, so the bound of 3 items decides: a, b and
// c fit, then d and e cost one item each.
TEST(ExportQueue, WhenFullTheNewestOrTheOldestGoesAndTheDropsAreCounted) {
    for (const auto policy : {ExportQueue::Policy::dropNewest, ExportQueue::Policy::dropOldest}) {
        ExportQueue queue(3, 1000, policy);
        bool wake = false;
        std::size_t dropped = 0;
        for (const char* name : {"a", "b", "c", "d", "e"}) dropped += queue.push(item(name), wake);
        EXPECT_EQ(dropped, 2u);
        EXPECT_EQ(queue.size(), 3u);
        EXPECT_EQ(takeAll(queue), policy == ExportQueue::Policy::dropNewest
                                      ? (std::vector<std::string>{"a", "b", "c"})
                                      : (std::vector<std::string>{"c", "d", "e"}));
    }
}

TEST(ExportQueue, TheByteBoundCountsWholeMessages) {
    ExportQueue queue(100, 25, ExportQueue::Policy::dropOldest);
    bool wake = false;
    EXPECT_EQ(queue.push(item("a", 8), wake), 0u);   // 10 bytes
    EXPECT_EQ(queue.push(item("b", 8), wake), 0u);   // 20
    // 20 + 15 = 35 exceeds 25; without "a" it is exactly 25, which the bound allows.
    EXPECT_EQ(queue.push(item("c", 13), wake), 1u);  // 15 more: "a" makes room
    // 4 + 1 + 100 = 105 bytes would not fit even an empty queue, so b and c stay.
    EXPECT_EQ(queue.push(item("huge", 100), wake), 1u) << "larger than the whole bound: dropped itself";
    EXPECT_EQ(takeAll(queue), (std::vector<std::string>{"b", "c"}));
}

TEST(ExportQueue, APushWakesTheConsumerOnlyWhenItAskedAndOnlyOnce) {
    ExportQueue queue(10, 1000, ExportQueue::Policy::dropNewest);
    // Starts true so that the check below shows push clearing it when no wake-up was requested.
    bool wake = true;
    queue.push(item("a"), wake);
    EXPECT_FALSE(wake);
    EXPECT_FALSE(queue.requestWakeUp()) << "items wait: no sleeping";
    EXPECT_EQ(queue.discard(), 1u);
    EXPECT_TRUE(queue.requestWakeUp());
    queue.push(item("b"), wake);
    EXPECT_TRUE(wake);
    queue.push(item("c"), wake);
    EXPECT_FALSE(wake) << "one wake-up per request";
    // Empties the queue of b and c, since requestWakeUp refuses while items wait.
    takeAll(queue);
    EXPECT_TRUE(queue.requestWakeUp());
    queue.cancelWakeUp();
    queue.push(item("d"), wake);
    EXPECT_FALSE(wake);
}

}  // namespace
