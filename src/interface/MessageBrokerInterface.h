// The eight guarded operations behind the C exports. Each takes the export's
// parameters, builds a precondition and an action from them and runs both
// through guardedCall.
#pragma once

#include "TarnwellMessageBroker.h"

namespace vrel::MessageBroker {

class MessageBrokerInterface {
public:
    MessageBrokerInterface() = delete;

    static vrel_MessageBroker_Ret init();
    static vrel_MessageBroker_Ret terminate();
    static vrel_MessageBroker_Ret createSubscriber(vrel_MessageBroker_Subscriber* subscriber,
                                                   vrel_MessageBroker_Callback callback, void* userData);
    static vrel_MessageBroker_Ret destroySubscriber(const vrel_MessageBroker_Subscriber* subscriber);
    static vrel_MessageBroker_Ret subscribe(const vrel_MessageBroker_Subscriber* subscriber, const char* topic);
    static vrel_MessageBroker_Ret unsubscribe(const vrel_MessageBroker_Subscriber* subscriber, const char* topic);
    static vrel_MessageBroker_Ret publish(const char* topic, const char* data1, const char* data2);
    static vrel_MessageBroker_Ret makeUUIDv4(char* buffer);
};

}  // namespace vrel::MessageBroker
