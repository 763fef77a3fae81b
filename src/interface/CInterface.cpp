// The ten exported C functions. Each forwards to the library's C++ side and
// returns its result unchanged; nothing else leaves the shared object.
#include "TarnwellMessageBroker.h"
#include "interface/MessageBrokerInterface.h"
#include "interface/Reporting.h"
#include "support/DiagnosticLog.h"

using vrel::MessageBroker::MessageBrokerInterface;

extern "C" {

// A second call replaces the broker: the new one is built before the swap, so if building it
// throws, the old one stays current.
vrel_MessageBroker_Ret vrel_MessageBroker_init(void) { return MessageBrokerInterface::init(); }

// Succeeds with no broker too, since its action takes none.
vrel_MessageBroker_Ret vrel_MessageBroker_terminate(void) { return MessageBrokerInterface::terminate(); }

// `userData` may be null; the id is written only once the subscriber has been added.
vrel_MessageBroker_Ret vrel_MessageBroker_createSubscriber(vrel_MessageBroker_Subscriber* subscriber,
                                                           vrel_MessageBroker_Callback callback, void* userData) {
    return MessageBrokerInterface::createSubscriber(subscriber, callback, userData);
}

// The handle is only read, so it still holds the old id afterwards.
vrel_MessageBroker_Ret vrel_MessageBroker_destroySubscriber(const vrel_MessageBroker_Subscriber* subscriber) {
    return MessageBrokerInterface::destroySubscriber(subscriber);
}

// The broker is looked up before the arguments are checked: with none, even a null topic fails
// without a report.
vrel_MessageBroker_Ret vrel_MessageBroker_subscribe(const vrel_MessageBroker_Subscriber* subscriber,
                                                    const char* topic) {
    return MessageBrokerInterface::subscribe(subscriber, topic);
}

vrel_MessageBroker_Ret vrel_MessageBroker_unsubscribe(const vrel_MessageBroker_Subscriber* subscriber,
                                                      const char* topic) {
    return MessageBrokerInterface::unsubscribe(subscriber, topic);
}

// Empty strings pass the precondition; only null ones fail it.
vrel_MessageBroker_Ret vrel_MessageBroker_publish(const char* topic, const char* data1, const char* data2) {
    return MessageBrokerInterface::publish(topic, data1, data2);
}

// Works before init, as neither of its two guarded steps takes a broker.
vrel_MessageBroker_Ret vrel_MessageBroker_makeUUIDv4(char* buffer) {
    return MessageBrokerInterface::makeUUIDv4(buffer);
}

// The handler's lock is recursive, so a handler may replace itself while it runs.
void vrel_MessageBroker_setErrorHandler(vrel_MessageBroker_ErrorHandler handler) {
    vrel::MessageBroker::setErrorHandler(handler);
}

void vrel_MessageBroker_setExternalDiagnosticLogger(vrel_MessageBroker_DiagnosticLogger logger) {
    vrel::MessageBroker::setDiagnosticLogger(logger);
}

}  // extern "C"
