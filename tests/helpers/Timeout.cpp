/*
 * Hands the body to a detached thread and waits on a future for its end; the promise is their only
 * link.
 */
#include "helpers/Timeout.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace tmbtest {

void finishOrAbort(std::chrono::seconds limit, const char* what, std::function<void()> body) {
    // Shared, because the detached thread may still be inside set_value when the waiting function
    // returns.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([body = std::move(body), done] {
        body();
        done->set_value();
    }).detach();
    if (finished.wait_for(limit) == std::future_status::ready) return;
    std::fprintf(stderr, "FAILED: %s: still blocked after %lld s (deadlock)\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    // _Exit runs no destructors or atexit handlers, which could themselves block on the stuck
    // threads.
    std::_Exit(1);
}

}  // namespace tmbtest
