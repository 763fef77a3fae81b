#include "DeliveryThread.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace vrel::Bridges {
namespace {

// Set by the first export callback. Relaxed: a thread only ever compares
// it with its own id.
std::atomic<std::thread::id> deliveryThread{};

}  // namespace

void noteDeliveryThread() noexcept {
    if (deliveryThread.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        deliveryThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
}

bool onLocalDeliveryThread() noexcept {
    if (deliveryThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) return true;
    // Before any export callback: the delivery thread by its documented name.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::strcmp(name, "Tarnwell/MB") == 0;
}

}  // namespace vrel::Bridges
