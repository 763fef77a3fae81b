#include "delivery/EventLoop.h"

#include <cstdio>
#include <exception>

#include "support/DiagnosticLog.h"
#include "support/ThreadContext.h"
#include "support/ThreadName.h"
#include "support/platform/PerThread.h"

namespace vrel::MessageBroker {
namespace {

// Tells the watchdog a delivery has ended on every way out of it.
class DeliveryScope {
public:
    explicit DeliveryScope(Supervisor& supervisor) noexcept
        : supervisor(supervisor), delivery(supervisor.deliveryStarted()) {}
    ~DeliveryScope() { supervisor.deliveryFinished(); }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

    std::uint32_t word() const noexcept { return delivery; }

private:
    Supervisor& supervisor;
    const std::uint32_t delivery;
};

constexpr const char* droppedLine = "EventLoop dropped a message: ";

}  // namespace

EventLoop::EventLoop(MessageQueue& queue, const SubscriptionTable& table, SubscriberRegistry& registry,
                     Supervisor& supervisor, const std::atomic<bool>& stopRequested, Broker& owner) noexcept
    : queue(queue), supervisor(supervisor), stopRequested(stopRequested), owner(owner), dispatcher(table, registry) {}

void EventLoop::run() noexcept {
    const PerThreadEndsHere ownState;  // first: its objects go last, when the body ends
    markLibraryThread(&owner, LibraryThreadRole::delivery);
    logDiagnostic("EventLoop starting");
    setThreadName("Tarnwell/MessageBroker");
    // seq_cst: paired with the store in Broker::stopEventLoop; the wake-up
    // that follows that store reaches this thread through the queue.
    while (!stopRequested.load(std::memory_order_seq_cst)) {
        const Message& current = queue.waitAndTake();
        if (stopRequested.load(std::memory_order_seq_cst)) break;
        deliver(current);
    }
    logDiagnostic("EventLoop exited");
}

void EventLoop::deliver(const Message& message) noexcept {
    // The line is built on the stack: the failure may be the lack of memory,
    // and the error's text must outlive the error.
    char failure[256] = {};
    {
        const DeliveryScope delivery(supervisor);
        try {
            dispatcher.deliver(message, delivery.word());
        } catch (const std::exception& error) {
            const char* text = error.what();
            std::snprintf(failure, sizeof failure, "%s%s", droppedLine,
                          text != nullptr && *text != '\0' ? text : "unknown error");
        } catch (...) {
            std::snprintf(failure, sizeof failure, "%sunknown error", droppedLine);
        }
    }
    // Logged once the delivery is over, so the logger's time is not the
    // delivery's. The message is lost; the loop goes on with the next one.
    if (failure[0] != '\0') logDiagnostic(failure);
}

}  // namespace vrel::MessageBroker
