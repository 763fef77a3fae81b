// Which delivery the delivery thread has in hand, as one word: 2n+1 while
// its n-th delivery runs, 2n+2 once that has ended, 0 before the first. The
// delivery thread writes it; the watchdog reads it to time deliveries, and a
// thread that must not go on while a delivery that may have missed its
// change still runs waits for the word to move on (awaitEnd).
//
// Threads: begin and end on the delivery thread only (through the
// Supervisor); current and awaitEnd on any thread, awaitEnd never on the
// delivery thread while it delivers.
//
// Memory ordering: both marks are seq_cst stores, and every reader's load
// of the word is seq_cst too. Each mark is the store half of a store-load
// pair (Dekker) with another thread's store, then load of the word:
//   - begin with the watchdog's store of `idle` (Supervisor), and with a
//     removal's move of the registry's version (SubscriberRegistry): the
//     delivery thread loads those after its mark;
//   - end with the watchdog's store of its claim (Supervisor), and with a
//     waiter's count here (awaitEnd): the delivery thread loads those after
//     its mark.
// Of two such pairs one side always sees the other's store. The word is
// also the sequence of a sequence lock whose data is the watchdog's start
// stamp (a seqlock read: see Supervisor).
#pragma once

#include <atomic>
#include <cstdint>

#include "support/HandOver.h"

namespace vrel::MessageBroker {

class DeliverySequence {
public:
    DeliverySequence() = default;
    DeliverySequence(const DeliverySequence&) = delete;
    DeliverySequence& operator=(const DeliverySequence&) = delete;

    static bool running(std::uint32_t value) noexcept { return (value & 1) != 0; }

    // Delivery thread only: marks the start and the end of one delivery.
    // begin() returns the word it wrote, end() the word of the delivery it ended.
    std::uint32_t begin() noexcept {
        TMB_HAND_OVER(deliveryBegin);
        value.store(++written, std::memory_order_seq_cst);
        return written;
    }
    std::uint32_t end() noexcept {
        value.store(++written, std::memory_order_seq_cst);
        TMB_HAND_OVER(deliveryEnd);
        // seq_cst: the load half of the store-load pair with awaitEnd's
        // count, then load. A waiter that read the old word is counted here,
        // and woken.
        if (waiters.load(std::memory_order_seq_cst) != 0) wakeAll();
        return written - 1;
    }

    std::uint32_t current() const noexcept { return value.load(std::memory_order_seq_cst); }

    // Returns once the delivery `observed` (a word read before) has ended;
    // at once if it names none running. Never on the delivery thread while
    // it delivers: it would wait for itself.
    void awaitEnd(std::uint32_t observed) const noexcept;

private:
    void wakeAll() noexcept;

    std::atomic<std::uint32_t> value{0};
    mutable std::atomic<std::uint32_t> waiters{0};  // threads inside awaitEnd
    std::uint32_t written = 0;                      // the delivery thread's copy of `value`
};

}  // namespace vrel::MessageBroker
