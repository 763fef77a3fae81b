#include "broker/Broker.h"

#include <string>

#include "delivery/EventLoop.h"
#include "interface/Reporting.h"

namespace vrel::MessageBroker {

Broker::Broker() : supervisor(std::make_unique<Supervisor>(stopRequested)) {
    try {
        eventLoopThread = std::thread([this] { eventLoopMain(*this); });
    } catch (...) {
        // The watchdog is running and ends only once it sees the stop flag;
        // the members are then taken apart in reverse order.
        stopRequested.store(true);
        throw;
    }
}

Broker::~Broker() {
    stopEventLoop();
    supervisor.reset();
}

void Broker::stopEventLoop() noexcept {
    stopRequested.store(true);
    messageQueue.pushWakeUp();
    if (eventLoopThread.joinable()) eventLoopThread.join();
}

bool Broker::isEventLoopThread() const noexcept { return std::this_thread::get_id() == eventLoopThread.get_id(); }

void Broker::destroySubscriber(SubscriberId id) {
    const std::string line = "Removing subscriber " + std::to_string(id) + "\n";
    logDiagnostic(line.c_str());
    // The table's lock is released before removeSubscriber may wait for the
    // delivery in hand: no thread waits for dispatchMutex holding another lock.
    subscriptionTable.unsubscribeAll(id);
    if (isEventLoopThread()) {
        subscriberRegistry.deferRemoval(id);
    } else {
        subscriberRegistry.removeSubscriber(id);
    }
}

}  // namespace vrel::MessageBroker
