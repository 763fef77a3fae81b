/*
 * Hands a bridge the local broker's messages through a static callback that receives the object as
 * user data. start() creates the broker's subscriber and adds the prefixes, call() counts every
 * message before forwarding it, and awaitQuiet() polls that counter from another thread. The
 * counter is the only state here shared between threads. At stop, awaitQuiet() has to come before
 * remove(), since a destroyed subscriber receives nothing more.
 */
#include "LocalSubscriber.h"

#include <stdexcept>
#include <thread>

#include "DeliveryThread.h"
#include "Refusal.h"

namespace vrel::Bridges {

LocalSubscriber::~LocalSubscriber() { remove(); }

void LocalSubscriber::start(const std::vector<std::string>& prefixes) {
    const vrel_MessageBroker_Ret created =
        vrel_MessageBroker_createSubscriber(&subscriber, &LocalSubscriber::call, this);
    if (created == vrel_MessageBroker_Ret_Failure) {
        throw Refusal("no local broker: call vrel_MessageBroker_init before starting a bridge");
    }
    if (created != vrel_MessageBroker_Ret_Success) throw std::runtime_error("cannot create the local subscriber");
    // Set before the first subscribe, because remove() does nothing while the flag is false and
    // the catch block relies on it to destroy a half-subscribed subscriber.
    subscribed = true;
    try {
        for (const std::string& prefix : prefixes) {
            if (vrel_MessageBroker_subscribe(&subscriber, prefix.c_str()) != vrel_MessageBroker_Ret_Success) {
                throw std::runtime_error("cannot subscribe the local subscriber to \"" + prefix + "\"");
            }
        }
    } catch (...) {
        remove();
        throw;
    }
}

void LocalSubscriber::remove() noexcept {
    if (!subscribed) return;
    // Result 1 means the local broker is gone already, and its subscribers
    // with it.
    vrel_MessageBroker_destroySubscriber(&subscriber);
    subscribed = false;
}

void LocalSubscriber::awaitQuiet(std::chrono::steady_clock::time_point deadline,
                                 const std::function<bool()>& idle) const noexcept {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds quietFor{50};
    constexpr std::chrono::milliseconds step{5};
    std::uint64_t seen = calls.load(std::memory_order_relaxed);
    auto quietSince = Clock::now();
    while (Clock::now() < deadline) {
        const std::uint64_t now = calls.load(std::memory_order_relaxed);
        // A new call or unfinished work restarts the 50 ms window. With a 5 ms step, a call seen
        // at 20 ms means returning no earlier than about 70 ms.
        if (now != seen || !idle()) {
            seen = now;
            quietSince = Clock::now();
        } else if (Clock::now() - quietSince >= quietFor) {
            return;
        }
        std::this_thread::sleep_for(step);
    }
}

void LocalSubscriber::call(void* subscriber, const char* topic, const char* data1, const char* data2) noexcept {
    auto& s = *static_cast<LocalSubscriber*>(subscriber);
    // Counted before delivery, so awaitQuiet() sees a message even while the bridge is still
    // handling it.
    s.calls.fetch_add(1, std::memory_order_relaxed);
    noteDeliveryThread();
    s.deliver(s.self, topic, data1, data2);
}

}  // namespace vrel::Bridges
