// The ring that hands delivered nodes back to publishers: bounded, first in
// first out, and under concurrency every item comes out exactly once.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "delivery/RecycleRing.h"

namespace tmbtest {
namespace {

using vrel::MessageBroker::RecycleRing;

TEST(RecycleRing, HoldsUpToItsCapacityInOrder) {
    RecycleRing<int, 4> ring;
    int items[5] = {0, 1, 2, 3, 4};
    EXPECT_EQ(ring.tryTake(), nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ring.tryPut(&items[i]));
    // The ring already holds four items, so a fifth put must be refused and leave the stored ones
    // untouched.
    EXPECT_FALSE(ring.tryPut(&items[4]));
    // Each round takes the oldest item and puts it back at the end, so 0 1 2 3 becomes 1 2 3 0
    // and, after four such steps, 0 1 2 3 again.
    for (int round = 0; round < 3; ++round) {  // the cells go round more than once
        EXPECT_EQ(ring.tryTake(), &items[0]) << "round " << round;
        EXPECT_TRUE(ring.tryPut(&items[0]));
        for (int i = 1; i < 4; ++i) {
            EXPECT_EQ(ring.tryTake(), &items[i]);
            EXPECT_TRUE(ring.tryPut(&items[i]));
        }
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ring.tryTake(), &items[i]);
    EXPECT_EQ(ring.tryTake(), nullptr);
}

TEST(RecycleRing, EveryItemPutIsTakenExactlyOnceByRacingTakers) {
    constexpr int itemCount = 200'000;
    RecycleRing<int, 64> ring;
    std::vector<int> items(itemCount);
    std::vector<std::atomic<int>> taken(itemCount);
    std::atomic<int> takenInAll{0};

    std::vector<std::thread> takers;
    for (int t = 0; t < 3; ++t) {
        takers.emplace_back([&] {
            // A null take only means the ring is empty for the moment, so takers stop on the
            // shared total instead.
            while (takenInAll.load() < itemCount) {
                if (int* item = ring.tryTake()) {
                    // The pointer's offset into items gives the index of its counter.
                    taken[static_cast<std::size_t>(item - items.data())].fetch_add(1);
                    takenInAll.fetch_add(1);
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    // This thread is the sole putter; with 64 places for 200,000 items, it retries the same item
    // whenever the ring is full.
    for (int i = 0; i < itemCount; ++i) {
        while (!ring.tryPut(&items[static_cast<std::size_t>(i)])) std::this_thread::yield();
    }
    for (std::thread& taker : takers) taker.join();

    int wrong = 0;
    // Adds one for an item never taken as well as for one taken twice.
    for (const std::atomic<int>& count : taken) wrong += count.load() != 1;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(ring.tryTake(), nullptr);
}

}  // namespace
}  // namespace tmbtest
