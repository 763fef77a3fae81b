/* Compiled as C99 with every warning as an error: the public header must be
   plain C. Runs a small round trip through the shared library. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "TarnwellMessageBroker.h"

/* Sends one message from publish to callback and turns the outcome into the exit status. main
   passes the address of delivered as user data, publishes once, then sleeps on arrived until
   onMessage has raised the counter. The counter is read and written only under lock, as the
   callback may run on another thread. Each failed step returns its own code, 10 to 18. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static int delivered = 0;

static void onMessage(void* userData, const char* topic, const char* data1, const char* data2) {
    /* A call with the wrong pointer or text leaves the counter at 0, so it shows up as a timeout
       and status 18. */
    if (userData != &delivered) return;
    if (strcmp(topic, "c/topic") != 0 || strcmp(data1, "one") != 0 || strcmp(data2, "two") != 0) return;
    pthread_mutex_lock(&lock);
    ++delivered;
    pthread_cond_signal(&arrived);
    pthread_mutex_unlock(&lock);
}

int main(void) {
    vrel_MessageBroker_Subscriber subscriber;
    char uuid[37];
    struct timespec deadline;
    int count;
    if (sizeof(vrel_MessageBroker_Ret) != 4) return 10;
    if (vrel_MessageBroker_makeUUIDv4(uuid) != vrel_MessageBroker_Ret_Success || strlen(uuid) != 36) return 11;
    if (vrel_MessageBroker_init() != vrel_MessageBroker_Ret_Success) return 12;
    if (vrel_MessageBroker_createSubscriber(&subscriber, onMessage, &delivered) != vrel_MessageBroker_Ret_Success)
        return 13;
    if (vrel_MessageBroker_subscribe(&subscriber, "c") != vrel_MessageBroker_Ret_Success) return 14;
    if (vrel_MessageBroker_publish("c/topic", "one", "two") != vrel_MessageBroker_Ret_Success) return 15;

    /* terminate drops queued messages, so wait for delivery first. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20;
    pthread_mutex_lock(&lock);
    /* Testing the counter before sleeping catches a message that came early; a timeout returns
       nonzero and ends the loop. */
    while (delivered == 0 && pthread_cond_timedwait(&arrived, &lock, &deadline) == 0) {
    }
    count = delivered;
    pthread_mutex_unlock(&lock);

    if (vrel_MessageBroker_publish(NULL, "", "") != vrel_MessageBroker_Ret_Failure) return 16;
    if (vrel_MessageBroker_terminate() != vrel_MessageBroker_Ret_Success) return 17;
    printf("C99 consumer: delivered %d message(s)\n", count);
    return count == 1 ? 0 : 18;
}
