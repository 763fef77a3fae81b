/*
 * Shortens the name to what Linux accepts, then sets it on the calling thread; an exception or an
 * error code is dropped.
 */
#include <pthread.h>

#include <string>
#include <string_view>

#include "support/ThreadName.h"

namespace vrel::MessageBroker {
namespace {

constexpr std::size_t maxNameLength = 15;

std::string shortName(std::string_view name) {
    if (name.size() <= maxNameLength) return std::string(name);
    const std::size_t firstEnd = name.find('/');
    std::string result(name.substr(0, firstEnd));
    for (std::size_t start = firstEnd; start != std::string_view::npos && start < name.size();) {
        const std::size_t end = name.find('/', start + 1);
        // In the last level `end` is npos: the count stays huge, substr clamps it to the rest, and
        // the loop then stops.
        const std::string_view level = name.substr(start + 1, end - start - 1);
        result += '/';
        for (const char c : level) {
            if (c >= 'A' && c <= 'Z') result += c;
        }
        start = end;
    }
    // A long name without a slash skips the loop and is cut only here; Linux rejects longer names
    // instead of truncating them.
    result.resize(std::min(result.size(), maxNameLength));
    return result;
}

}  // namespace

void setThreadName(const char* name) noexcept {
    try {
#if defined(__APPLE__)
        pthread_setname_np(shortName(name).c_str());
#else
        pthread_setname_np(pthread_self(), shortName(name).c_str());
#endif
    } catch (...) {
        // A thread without a name works the same.
    }
}

}  // namespace vrel::MessageBroker
