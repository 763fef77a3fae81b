/* A plug-in that shows every reading published below "plant". */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include "TarnwellMessageBroker.h"

static vrel_MessageBroker_Subscriber subscriber;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int shown = 0;

static void show(void* userData, const char* topic, const char* unit, const char* value) {
    (void)userData;
    printf("display: %s = %s %s\n", topic, value, unit);
    pthread_mutex_lock(&lock);
    ++shown;
    pthread_cond_signal(&changed);
    pthread_mutex_unlock(&lock);
}

__attribute__((visibility("default"))) int plugin_start(void) {
    if (vrel_MessageBroker_createSubscriber(&subscriber, show, NULL) != vrel_MessageBroker_Ret_Success) return 1;
    return vrel_MessageBroker_subscribe(&subscriber, "plant") == vrel_MessageBroker_Ret_Success ? 0 : 1;
}

/* Waits (at most 20 s) for five readings, then leaves; returns the count. */
__attribute__((visibility("default"))) int plugin_stop(void) {
    struct timespec deadline;
    int count;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20;
    pthread_mutex_lock(&lock);
    while (shown < 5 && pthread_cond_timedwait(&changed, &lock, &deadline) == 0) {
    }
    count = shown;
    pthread_mutex_unlock(&lock);
    /* After this returns the callback is never running again: the module may go. */
    vrel_MessageBroker_destroySubscriber(&subscriber);
    return count;
}
