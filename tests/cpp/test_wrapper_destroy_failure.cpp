// The C++ wrapper when destroying a subscriber fails: the library still
// holds the subscriber and may call it, so the wrapper must not free what
// the callback uses. The failure is made by interposing the C function the
// wrapper calls; this executable links the shared library for that.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "TarnwellMessageBroker.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define TMB_LSAN_DISABLE() __lsan_disable()
#define TMB_LSAN_ENABLE() __lsan_enable()
#else
#define TMB_LSAN_DISABLE()
#define TMB_LSAN_ENABLE()
#endif

namespace {
std::atomic<bool> nextDestroyFails{false};
}  // namespace

extern "C" vrel_MessageBroker_Ret vrel_MessageBroker_destroySubscriber(
    const vrel_MessageBroker_Subscriber* subscriber) {
    using Destroy = vrel_MessageBroker_Ret (*)(const vrel_MessageBroker_Subscriber*);
    static const auto real = reinterpret_cast<Destroy>(dlsym(RTLD_NEXT, "vrel_MessageBroker_destroySubscriber"));
    if (nextDestroyFails.exchange(false)) return vrel_MessageBroker_Ret_Exception;
    return real(subscriber);
}

namespace {

using namespace std::chrono_literals;

bool waitUntil(const std::atomic<int>& value, int wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (value.load() < wanted && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return value.load() >= wanted;
}

TEST(WrapperDestroyFailure, TheSubscriberStateOutlivesAFailedDestroy) {
    tarnwell::Session session;
    std::atomic<int> calls{0};
    std::optional<tarnwell::Subscriber> subscriber;
    // Kept for good by design once its destroy fails: not a leak to report.
    TMB_LSAN_DISABLE();
    subscriber.emplace([&calls](std::string_view, std::string_view data1, std::string_view) {
        if (data1 == "after") ++calls;
    });
    TMB_LSAN_ENABLE();
    subscriber->subscribe("t");
    nextDestroyFails = true;
    subscriber.reset();  // the destroy reports a failure: still registered
    EXPECT_FALSE(nextDestroyFails.load());
    // The library still calls the subscriber, into state that must be alive.
    tarnwell::publish("t", "after", "");
    ASSERT_TRUE(waitUntil(calls, 1));
}

TEST(WrapperDestroyFailure, ASucceedingDestroyStillFreesAndStopsDelivery) {
    tarnwell::Session session;
    std::atomic<int> calls{0};
    std::optional<tarnwell::Subscriber> subscriber;
    subscriber.emplace([&calls](std::string_view, std::string_view, std::string_view) { ++calls; });
    subscriber->subscribe("t");
    subscriber.reset();
    std::atomic<int> marker{0};
    tarnwell::Subscriber flush([&marker](std::string_view, std::string_view, std::string_view) { ++marker; });
    flush.subscribe("m");
    tarnwell::publish("t", "", "");
    tarnwell::publish("m", "", "");
    ASSERT_TRUE(waitUntil(marker, 1));
    EXPECT_EQ(calls.load(), 0);
}

}  // namespace
