/* One of two host programs that share readings through an MQTT broker, each
   with its own local broker and bridge (see display.cpp).

   The sensor publishes readings on its local topic "readings/..."; its bridge
   carries them to MQTT as "plant/readings/...". It takes commands from the
   local topic "commands", which its bridge brings in from "plant/commands",
   and stops when the display says "stop".

     bridge_sensor mqtt://127.0.0.1:1883 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "TarnwellMessageBroker.h"
#include "TarnwellMqttBridge.h"

static volatile int stopRequested = 0;

static void onCommand(void* userData, const char* topic, const char* data1, const char* data2) {
    (void)userData;
    (void)data2;
    printf("sensor: command %s %s\n", topic, data1);
    if (strcmp(data1, "stop") == 0) stopRequested = 1; /* read after a delivery, see below */
}

static void sleepMs(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

int main(int argc, char** argv) {
    const char* const exports[] = {"readings"};
    const char* const imports[] = {"commands"};
    vrel_MqttBridge_Config config;
    vrel_MqttBridge* bridge = NULL;
    vrel_MessageBroker_Subscriber commands;
    char error[256];
    int sent = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: %s mqtt://host:port\n", argv[0]);
        return 2;
    }
    vrel_MessageBroker_init();
    vrel_MessageBroker_createSubscriber(&commands, onCommand, NULL);
    vrel_MessageBroker_subscribe(&commands, "commands");

    vrel_MqttBridge_defaultConfig(&config);
    config.url = argv[1];
    config.topicNamespace = "plant";
    config.exportPrefixes = exports;
    config.exportPrefixCount = 1;
    config.importPrefixes = imports;
    config.importPrefixCount = 1;
    config.qos = 1;
    if (vrel_MqttBridge_start(&config, &bridge, error, sizeof error) != vrel_MqttBridge_Ret_Success) {
        fprintf(stderr, "sensor: %s\n", error);
        return 1;
    }

    /* A reading every 20 ms for at most 20 s, until the display has enough. */
    while (!stopRequested && sent < 1000) {
        char value[32];
        snprintf(value, sizeof value, "%.1f", 20.0 + (sent % 10) / 10.0);
        vrel_MessageBroker_publish("readings/hall/temperature", "celsius", value);
        ++sent;
        sleepMs(20);
    }
    vrel_MqttBridge_stop(bridge, 2000, NULL);
    vrel_MessageBroker_terminate();
    printf("sensor: %d readings sent, %s\n", sent, stopRequested ? "stopped by the display" : "gave up");
    return stopRequested ? 0 : 1;
}
