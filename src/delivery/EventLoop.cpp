#include "delivery/EventLoop.h"

#include <exception>
#include <string>

#include "broker/Broker.h"
#include "interface/Reporting.h"
#include "support/LibraryThread.h"
#include "support/ThreadName.h"

namespace vrel::MessageBroker {
namespace {

// Tells the watchdog a delivery has ended on every way out of it, so a loop
// that dies mid-delivery does not leave it warning for ever.
class DeliveryScope {
public:
    explicit DeliveryScope(Supervisor& supervisor) noexcept : supervisor(supervisor) {
        supervisor.notifyCallbacksStarted();
    }
    ~DeliveryScope() { supervisor.notifyCallbacksFinished(); }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

private:
    Supervisor& supervisor;
};

void logDeath(const char* description) noexcept {
    try {
        logDiagnostic((std::string("EventLoop died: ") + description).c_str());
    } catch (...) {
        logDiagnostic("EventLoop died: ");
    }
}

}  // namespace

void eventLoopMain(Broker& broker) noexcept {
    markLibraryThread();
    logDiagnostic("EventLoop starting");
    try {
        runEventLoop(broker);
    } catch (const std::exception& error) {
        logDeath(error.what());
    } catch (...) {
        logDiagnostic("EventLoop died with an unknown error");
    }
    logDiagnostic("EventLoop exited");
}

void runEventLoop(Broker& broker) {
    setThreadName("Tarnwell/MessageBroker");
    MatchSet matches;  // reused: no allocation per message once warm
    while (!broker.stopRequested.load()) {
        const Message& current = broker.messageQueue.waitAndTake();
        if (broker.stopRequested.load()) break;
        const DeliveryScope delivery(*broker.supervisor);
        broker.subscriptionTable.matchingSubscribers(current.topic(), matches);
        broker.subscriberRegistry.dispatch(matches, current);
    }
}

}  // namespace vrel::MessageBroker
