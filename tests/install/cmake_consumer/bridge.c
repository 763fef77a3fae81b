/* An out-of-tree consumer of the MQTT bridge: the header, the library and a
   start that is refused (nothing here needs a network). */
#include <stdio.h>
#include <string.h>

#include <TarnwellMessageBroker.h>
#include <TarnwellMqttBridge.h>

int main(void) {
    const char* const prefixes[] = {"data"};
    vrel_MqttBridge_Config config;
    vrel_MqttBridge* bridge = NULL;
    char error[256] = "";
    vrel_MessageBroker_init();
    vrel_MqttBridge_defaultConfig(&config);
    config.url = "mqtt://127.0.0.1:1883";
    config.topicNamespace = "";
    config.exportPrefixes = prefixes;
    config.exportPrefixCount = 1;
    if (vrel_MqttBridge_start(&config, &bridge, error, sizeof error) != vrel_MqttBridge_Ret_Refused) return 1;
    vrel_MessageBroker_terminate();
    printf("bridge consumer refused as it should: %s\n", error);
    return strstr(error, "namespace") != NULL ? 0 : 1;
}
