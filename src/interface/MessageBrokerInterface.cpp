#include "interface/MessageBrokerInterface.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "broker/Broker.h"
#include "interface/GuardedCall.h"
#include "interface/LibraryState.h"
#include "support/ThreadContext.h"
#include "support/Uuid.h"

namespace vrel::MessageBroker {
namespace {

// Destroying a broker waits for its delivery and watchdog threads. On one of
// those threads that wait would never end, and inside the host's logger or
// error handler it could free the broker that the interrupted operation is
// still using; such calls are refused before anything changes.
void refuseOnLibraryThread(const char* operation) {
    if (onLibraryThread() || insideHostHook()) {
        throw std::logic_error(std::string(operation) +
                               " must not be called from a subscriber callback, the error handler"
                               " or the diagnostic logger");
    }
}

}  // namespace

vrel_MessageBroker_Ret MessageBrokerInterface::init() {
    auto action = [] {
        refuseOnLibraryThread("vrel_MessageBroker_init");
        // The previous broker's threads and callbacks go on acting on it
        // (they never read the current broker) until it is destroyed here.
        std::unique_ptr<Broker> previous = replaceCurrentBroker(std::make_unique<Broker>());
        previous.reset();
    };
    return guardedCall(action, noCheck);
}

vrel_MessageBroker_Ret MessageBrokerInterface::terminate() {
    auto action = [] {
        refuseOnLibraryThread("vrel_MessageBroker_terminate");
        std::unique_ptr<Broker> previous = replaceCurrentBroker(nullptr);
        previous.reset();
    };
    return guardedCall(action, noCheck);
}

vrel_MessageBroker_Ret MessageBrokerInterface::createSubscriber(vrel_MessageBroker_Subscriber* subscriber,
                                                                vrel_MessageBroker_Callback callback, void* userData) {
    auto precondition = [subscriber, callback]() noexcept { return subscriber != nullptr && callback != nullptr; };
    auto action = [subscriber, callback, userData](Broker& broker) {
        subscriber->id = broker.subscribers().addSubscriber(SubscriberCallback{callback, userData});
    };
    return guardedCall(action, precondition);
}

vrel_MessageBroker_Ret MessageBrokerInterface::destroySubscriber(const vrel_MessageBroker_Subscriber* subscriber) {
    auto precondition = [subscriber]() noexcept { return subscriber != nullptr; };
    // Inside the error handler it does not wait for the delivery in hand: a
    // callback of that delivery may be waiting for the handler.
    auto action = [subscriber](Broker& broker) { broker.destroySubscriber(subscriber->id, !insideErrorHandler()); };
    return guardedCall(action, precondition);
}

vrel_MessageBroker_Ret MessageBrokerInterface::subscribe(const vrel_MessageBroker_Subscriber* subscriber,
                                                         const char* topic) {
    auto precondition = [subscriber, topic]() noexcept { return subscriber != nullptr && topic != nullptr; };
    auto action = [subscriber, topic](Broker& broker) { broker.subscriptions().subscribe(subscriber->id, topic); };
    return guardedCall(action, precondition);
}

vrel_MessageBroker_Ret MessageBrokerInterface::unsubscribe(const vrel_MessageBroker_Subscriber* subscriber,
                                                           const char* topic) {
    auto precondition = [subscriber, topic]() noexcept { return subscriber != nullptr && topic != nullptr; };
    auto action = [subscriber, topic](Broker& broker) { broker.subscriptions().unsubscribe(subscriber->id, topic); };
    return guardedCall(action, precondition);
}

vrel_MessageBroker_Ret MessageBrokerInterface::publish(const char* topic, const char* data1, const char* data2) {
    auto precondition = [topic, data1, data2]() noexcept {
        return topic != nullptr && data1 != nullptr && data2 != nullptr;
    };
    auto action = [topic, data1, data2](Broker& broker) { broker.publish(topic, data1, data2); };
    return guardedCall(action, precondition);
}

vrel_MessageBroker_Ret MessageBrokerInterface::makeUUIDv4(char* buffer) {
    // The generator is made ready in a frame of its own, before the
    // precondition, so that a thread's random source is opened even for a
    // call that fails its precondition. A failure to open it is reported
    // like a failure of the action, and the next call on this thread tries
    // again.
    const vrel_MessageBroker_Ret prepared = guardedCall([] { prepareUuidGenerator(); }, noCheck);
    if (prepared != vrel_MessageBroker_Ret_Success) return prepared;
    auto precondition = [buffer]() noexcept { return buffer != nullptr; };
    auto action = [buffer] { writeUuidV4(buffer); };
    return guardedCall(action, precondition);
}

}  // namespace vrel::MessageBroker
