// Sleeping on a 32-bit atomic word until another thread wakes it: the
// kernel's futex on Linux (one system call on each side, no lock), and
// std::atomic's wait and notify elsewhere.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace vrel::MessageBroker {

// Returns at once if `word` does not hold `expected`; otherwise once woken,
// or spuriously. Never fails: the caller tests its condition again anyway.
inline void waitOnWord(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
#if defined(__linux__)
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
#else
    word.wait(expected, std::memory_order_seq_cst);
#endif
}

// Wakes one thread sleeping in waitOnWord on `word`, if any.
inline void wakeOneOnWord(std::atomic<std::uint32_t>& word) noexcept {
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
    word.notify_one();
#endif
}

}  // namespace vrel::MessageBroker
