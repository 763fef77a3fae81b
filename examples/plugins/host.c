/* A host that loads two plug-ins which know nothing of each other: a sensor
   that publishes readings and a display that subscribes to them. They meet
   only through topics of the one broker the host initialises.
     plugin_host <path to plugin_sensor.so> <path to plugin_display.so> */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>

#include "TarnwellMessageBroker.h"

typedef int (*PluginStart)(void);
typedef int (*PluginStop)(void);

static void* load(const char* path, PluginStart* start, PluginStop* stop) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        return NULL;
    }
    *(void**)start = dlsym(module, "plugin_start");
    *(void**)stop = dlsym(module, "plugin_stop");
    if (*start == NULL || *stop == NULL) {
        fprintf(stderr, "%s is not a plug-in\n", path);
        dlclose(module);
        return NULL;
    }
    return module;
}

int main(int argc, char** argv) {
    PluginStart startSensor, startDisplay;
    PluginStop stopSensor, stopDisplay;
    void* sensor;
    void* display;
    int shown;
    if (argc != 3) {
        fprintf(stderr, "usage: %s plugin_sensor.so plugin_display.so\n", argv[0]);
        return 2;
    }
    if (vrel_MessageBroker_init() != vrel_MessageBroker_Ret_Success) return 1;
    display = load(argv[2], &startDisplay, &stopDisplay);
    sensor = load(argv[1], &startSensor, &stopSensor);
    if (display == NULL || sensor == NULL) return 1;

    printf("host: starting the display, then the sensor\n");
    startDisplay();
    startSensor(); /* publishes its readings and returns */
    stopSensor();
    shown = stopDisplay(); /* waits for the readings, unsubscribes */

    vrel_MessageBroker_terminate();
    dlclose(sensor);
    dlclose(display);
    printf("host: the display showed %d reading(s)\n", shown);
    return shown == 5 ? 0 : 1;
}
