/*
 * Sleeps and wakes through the system's wait-on-address calls, which pair sleepers with wakers by
 * the word's address within this process.
 */
#include <windows.h>

#include "support/platform/WordWait.h"

namespace vrel::MessageBroker {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the system sees the atomic as a plain word");

// The system only reads the word when waiting.
void* address(const std::atomic<std::uint32_t>& word) noexcept {
    return const_cast<void*>(reinterpret_cast<const void*>(&word));
}

}  // namespace

void waitOnWord(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
    // The system compares the word with this local `expected` before sleeping, so a change made
    // just before the call is not slept through.
    WaitOnAddress(address(word), &expected, sizeof expected, INFINITE);
}

void wakeOneOnWord(std::atomic<std::uint32_t>& word) noexcept { WakeByAddressSingle(address(word)); }

void wakeAllOnWord(std::atomic<std::uint32_t>& word) noexcept { WakeByAddressAll(address(word)); }

}  // namespace vrel::MessageBroker
