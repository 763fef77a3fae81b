// A bounded ring of pointers with one thread putting in and any thread
// taking out, after Dmitry Vyukov's bounded queue: each cell carries a
// sequence number that says whose turn it is, so a taker claims a cell with
// one compare-exchange on a position and no pointer is ever compared (no ABA
// problem, unlike a lock-free stack).
//
// The message queue hands the nodes of delivered messages back to publishers
// through rings of this kind (see MessageQueue.h).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "support/platform/Prefetch.h"

namespace vrel::MessageBroker {

template <typename T, std::size_t Capacity>
class RecycleRing {
    static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "a power of two");

public:
    RecycleRing() noexcept {
        for (std::size_t i = 0; i < Capacity; ++i) cells[i].sequence.store(i, std::memory_order_relaxed);
    }
    RecycleRing(const RecycleRing&) = delete;
    RecycleRing& operator=(const RecycleRing&) = delete;

    // The one putting thread. False when the ring is full.
    bool tryPut(T* item) noexcept {
        Cell& cell = cells[putPosition & mask];
        if (cell.sequence.load(std::memory_order_acquire) != putPosition) return false;
        cell.item = item;
        cell.sequence.store(putPosition + 1, std::memory_order_release);
        ++putPosition;
        return true;
    }

    // Any thread. Null when the ring is empty, or when another thread took
    // the same cell first: a caller racing others does better to make its
    // own item than to queue up behind them.
    T* tryTake() noexcept {
        std::size_t position = takePosition.load(std::memory_order_relaxed);
        Cell& cell = cells[position & mask];
        if (cell.sequence.load(std::memory_order_acquire) != position + 1) return nullptr;
        if (!takePosition.compare_exchange_strong(position, position + 1, std::memory_order_relaxed)) return nullptr;
        T* const item = cell.item;
        cell.sequence.store(position + Capacity, std::memory_order_release);
        // The next take reads the next cell, which the putter filled a while
        // ago and will not touch again before that take: fetch it now, so
        // the cross-core transfer happens between takes, not in one.
        prefetchForWrite(&cells[(position + 1) & mask]);
        return item;
    }

private:
    static constexpr std::size_t mask = Capacity - 1;

    // A cache line each: the putter and the takers work on neighbouring cells.
    struct alignas(64) Cell {
        std::atomic<std::size_t> sequence;
        T* item = nullptr;
    };

    std::array<Cell, Capacity> cells;
    alignas(64) std::size_t putPosition = 0;
    alignas(64) std::atomic<std::size_t> takePosition{0};
};

}  // namespace vrel::MessageBroker
