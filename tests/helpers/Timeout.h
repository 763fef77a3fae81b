// For tests of deadlocks: a deadlocked test cannot fail by returning, since
// nothing can unwind the threads that wait for each other.
#pragma once

#include <chrono>
#include <functional>

namespace tmbtest {

// Runs `body` on a thread of its own and waits up to `limit` for it. If it
// is still running then, it prints `what` and ends the process with a
// failure instead of hanging until CTest's timeout.
void finishOrAbort(std::chrono::seconds limit, const char* what, std::function<void()> body);

}  // namespace tmbtest
