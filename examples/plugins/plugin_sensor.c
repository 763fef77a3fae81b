/* A plug-in that publishes five temperature readings. */
#include <stdio.h>

#include "TarnwellMessageBroker.h"

/* Does all its publishing inside plugin_start, on the caller's thread, with values from 20.5 to
   24.5, so plugin_stop has no thread or subscriber to end. */
__attribute__((visibility("default"))) int plugin_start(void) {
    int i;
    for (i = 0; i < 5; ++i) {
        char value[16];
        snprintf(value, sizeof value, "%d.5", 20 + i);
        vrel_MessageBroker_publish("plant/hall/temperature", "celsius", value);
    }
    printf("sensor: published 5 readings\n");
    return 0;
}

__attribute__((visibility("default"))) int plugin_stop(void) { return 0; }
