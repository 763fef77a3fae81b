// Waiting in the bridges' tests for what other threads and processes do.
#pragma once

#include <chrono>
#include <thread>

namespace bridgetest {

// How long a test waits for a connection, a message or a count before it
// fails: generous, since the machine may be loaded.
inline constexpr std::chrono::seconds patience{20};

// Polls `condition` every 5 ms until it holds (true) or `limit` has passed
// (false).
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = patience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace bridgetest
