// Compiled in every build; empty unless TMB_INTERLEAVE is on.
#include "support/HandOver.h"

#if defined(TMB_INTERLEAVE)

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace vrel::MessageBroker {
namespace {

constexpr std::size_t pointCount = static_cast<std::size_t>(HandOver::count);

// Whether a point has an action: read by every pass of a point, relaxed, so
// a point without an action adds no ordering of its own between the threads
// that pass it. Trivially destructible: threads still running at exit may
// read it.
std::array<std::atomic<bool>, pointCount> installed{};

// The installed actions, read only when `installed` says so.
struct Actions {
    std::mutex mutex;
    std::array<std::shared_ptr<const std::function<void()>>, pointCount> table;  // guarded by mutex
};
Actions& actions() {
    static Actions instance;
    return instance;
}

// Read once, during static initialisation, before any thread of the library
// exists.
std::uint64_t readSeed() noexcept {
    const char* text = std::getenv("TMB_INTERLEAVE_SEED");  // NOLINT(concurrency-mt-unsafe): see above
    return text == nullptr ? 0 : std::strtoull(text, nullptr, 10);
}
const std::uint64_t theSeed = readSeed();

// Each thread's own stream of numbers: the seed, and the order in which
// the thread first passed a point. splitmix64.
std::atomic<std::uint64_t> threadsSeen{0};
std::uint64_t next(std::uint64_t& state) noexcept {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void perturb(HandOver point) noexcept {
    thread_local std::uint64_t state = 0;
    thread_local bool started = false;
    if (!started) {
        started = true;
        state = theSeed * 0x2545F4914F6CDD1Dull + threadsSeen.fetch_add(1, std::memory_order_relaxed);
    }
    const std::uint64_t r = next(state) ^ static_cast<std::uint64_t>(point);
    // One pass in 8 yields, one in 128 sleeps up to 300 microseconds: the
    // windows open wide enough to be hit, and a test still ends in seconds.
    if ((r & 127) == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds((r >> 8) % 300));
    } else if ((r & 7) == 0) {
        std::this_thread::yield();
    }
}

}  // namespace

void handOver(HandOver point) noexcept {
    const auto index = static_cast<std::size_t>(point);
    if (installed[index].load(std::memory_order_relaxed)) {
        Actions& all = actions();
        std::shared_ptr<const std::function<void()>> action;
        {
            const std::lock_guard<std::mutex> lock(all.mutex);
            action = all.table[index];
        }
        if (action && *action) (*action)();
    }
    if (theSeed != 0) perturb(point);
}

namespace interleave {

void setAction(HandOver point, std::function<void()> action) {
    const auto index = static_cast<std::size_t>(point);
    Actions& all = actions();
    const bool present = static_cast<bool>(action);
    auto shared = present ? std::make_shared<const std::function<void()>>(std::move(action)) : nullptr;
    const std::lock_guard<std::mutex> lock(all.mutex);
    all.table[index] = std::move(shared);
    installed[index].store(present, std::memory_order_relaxed);
}

void clearActions() {
    for (std::size_t i = 0; i < pointCount; ++i) setAction(static_cast<HandOver>(i), {});
}

const char* name(HandOver point) noexcept {
    static constexpr std::array<const char*, pointCount> names = {
        "deliveryBegin",   "deliveryEnd",  "awaitEnd",        "queueTail",     "queueSleepWord",  "consumerSleep",
        "startStamp",      "endStamp",     "watchdogLook",    "watchdogSeen",  "watchdogWake",    "watchdogClock",
        "watchdogWarning", "registryMark", "registryVersion", "registryErase", "dispatchVersions"};
    const auto index = static_cast<std::size_t>(point);
    return index < pointCount ? names[index] : "unknown";
}

std::uint64_t seed() noexcept { return theSeed; }

}  // namespace interleave
}  // namespace vrel::MessageBroker

#endif
