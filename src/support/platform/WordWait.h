// Sleeping on a 32-bit atomic word until another thread wakes it: the
// kernel's futex on Linux, WaitOnAddress on Windows, std::atomic's wait and
// notify elsewhere. One system call on each side, no lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace vrel::MessageBroker {

// Returns at once if `word` does not hold `expected`; otherwise once woken,
// or spuriously. Never fails: the caller tests its condition again anyway.
void waitOnWord(const std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept;

// Wakes one, or every, thread sleeping in waitOnWord on `word`, if any.
void wakeOneOnWord(std::atomic<std::uint32_t>& word) noexcept;
void wakeAllOnWord(std::atomic<std::uint32_t>& word) noexcept;

}  // namespace vrel::MessageBroker
