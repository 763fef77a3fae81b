/* A host that ends its process with a broker still current.
     exit_paths return    returns from main: the broker is destroyed at exit
     exit_paths callback  calls exit() inside a subscriber callback, on the
                          delivery thread, which must not wait for itself */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "TarnwellMessageBroker.h"

static void printLine(const char* line) {
    printf("log: %s\n", line);
    fflush(stdout);
}

static void exitNow(void* userData, const char* topic, const char* data1, const char* data2) {
    (void)userData;
    (void)topic;
    (void)data1;
    (void)data2;
    printf("callback calls exit\n");
    fflush(stdout);
    exit(0);
}

int main(int argc, char** argv) {
    vrel_MessageBroker_Subscriber subscriber;
    int i;
    if (argc != 2) return 2;
    vrel_MessageBroker_setExternalDiagnosticLogger(printLine);
    if (vrel_MessageBroker_init() != vrel_MessageBroker_Ret_Success) return 3;
    if (strcmp(argv[1], "return") == 0) return 0;

    vrel_MessageBroker_createSubscriber(&subscriber, exitNow, NULL);
    vrel_MessageBroker_subscribe(&subscriber, "");
    vrel_MessageBroker_publish("bye", "", "");
    for (i = 0; i < 200; ++i) {
        struct timespec pause = {0, 50000000L};
        nanosleep(&pause, NULL);
    }
    return 4; /* the callback never ran */
}
