#include "broker/Broker.h"

#include <charconv>

#include "support/DiagnosticLog.h"
#include "support/ThreadContext.h"

namespace vrel::MessageBroker {

Broker::Broker()
    : supervisor(std::make_unique<Supervisor>(deliveries, stopRequested, this)),
      eventLoop(messageQueue, subscriptionTable, subscriberRegistry, *supervisor, stopRequested, *this) {
    try {
        eventLoopThread = std::thread([this] { eventLoop.run(); });
    } catch (...) {
        // The watchdog is running and ends only once it sees the stop flag;
        // the members are then taken apart in reverse order.
        stopRequested.store(true, std::memory_order_seq_cst);
        throw;
    }
}

Broker::~Broker() {
    stopEventLoop();
    supervisor.reset();
}

void Broker::stopEventLoop() noexcept {
    // seq_cst: read by the delivery thread after each take, and by the
    // watchdog under its mutex; the wake-ups below make both look.
    stopRequested.store(true, std::memory_order_seq_cst);
    messageQueue.wakeForStop();
    if (eventLoopThread.joinable()) eventLoopThread.join();
}

// The delivery thread's own mark, not eventLoopThread: the delivery thread
// may call this (from the logger, on "EventLoop starting") while the
// constructor still assigns eventLoopThread, and the watchdog (from the
// logger, on a warning) while the destructor joins it.
bool Broker::isEventLoopThread() const noexcept { return onDeliveryThreadOf(*this); }

void Broker::destroySubscriber(SubscriberId id, bool mayWait) {
    // The line is built on the stack: a removal must not fail for want of
    // memory once it has begun.
    char line[40] = "Removing subscriber ";
    constexpr std::size_t prefix = sizeof "Removing subscriber " - 1;
    char* const end = std::to_chars(line + prefix, line + sizeof line - 2, id).ptr;
    end[0] = '\n';
    end[1] = '\0';
    logDiagnostic(line);
    // The table's lock is released before removeSubscriber may wait for the
    // delivery in hand: no thread waits for a delivery holding a lock.
    subscriptionTable.unsubscribeAll(id);
    if (mayWait && !isEventLoopThread()) {
        subscriberRegistry.removeSubscriber(id);
    } else {
        subscriberRegistry.deferRemoval(id);
    }
}

}  // namespace vrel::MessageBroker
