/*
 * Maps the three calls onto C++20 atomic waiting, whose wait rechecks the value itself and so
 * hides spurious wakes.
 */
#include "support/platform/WordWait.h"

namespace vrel::MessageBroker {

void waitOnWord(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    word.wait(expected, std::memory_order_seq_cst);
}

void wakeOneOnWord(std::atomic<std::uint32_t>& word) noexcept { word.notify_one(); }

void wakeAllOnWord(std::atomic<std::uint32_t>& word) noexcept { word.notify_all(); }

}  // namespace vrel::MessageBroker
