/*
 * Demo host program: several threads publish on a small topic tree, and
 * subscribers on different levels print what they receive.
 *
 *   plant                  <- "everything" subscribes to the empty topic
 *   plant/line1            <- "line1" subscribes here
 *   plant/line1/press      <- "press" subscribes here; leaves after 3 messages
 *   plant/line2            <- "line2" is slow: its callbacks take 120 ms
 */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "TarnwellMessageBroker.h"

/* Three threads publish ten messages while four listeners share one callback, which tells them
   apart by the Listener passed as user data. The broker runs that callback on its single delivery
   thread, so the slow listener holds up the others and the received counts need no lock. Main
   joins the publishers, publishes control/done and waits for the callback to raise finished, then
   terminates the broker before it reads the counts. */
typedef struct {
    const char* name;
    vrel_MessageBroker_Subscriber handle;
    int received;
} Listener;

static pthread_mutex_t printLock = PTHREAD_MUTEX_INITIALIZER;
/* Guards finished and warnings; no function here holds it together with printLock, so the two
   cannot deadlock against each other. */
static pthread_mutex_t doneLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t doneSignal = PTHREAD_COND_INITIALIZER;
static int finished = 0;
static int warnings = 0;

/* Takes exactly four strings, so callers with fewer fill up with empty ones, each matched by a %s
   in the format. */
static void say(const char* format, const char* a, const char* b, const char* c, const char* d) {
    pthread_mutex_lock(&printLock);
    printf(format, a, b, c, d);
    fflush(stdout);
    pthread_mutex_unlock(&printLock);
}

static void sleepMilliseconds(long ms) {
    struct timespec pause;
    pause.tv_sec = ms / 1000;
    pause.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&pause, NULL);
}

static void onError(vrel_MessageBroker_Ret code, const char* message) {
    char text[16];
    snprintf(text, sizeof text, "%d", (int)code);
    say("  [error handler] code %s: %s%s%s\n", text, message, "", "");
}

static void onLog(const char* line) {
    size_t length = strlen(line);
    /* A result equal to line means the text starts with WARNING; a match further in does not
       count. */
    if (strstr(line, "WARNING") == line) {
        pthread_mutex_lock(&doneLock);
        ++warnings;
        pthread_mutex_unlock(&doneLock);
    }
    /* Some lines end with a line feed, others do not. */
    pthread_mutex_lock(&printLock);
    /* Drops one final line feed by precision: "abc\n" has length 4 and prints 3 characters. The
       length test keeps an empty line from reading line[-1]. */
    printf("  [log] %.*s\n", (int)(length > 0 && line[length - 1] == '\n' ? length - 1 : length), line);
    fflush(stdout);
    pthread_mutex_unlock(&printLock);
}

static void onMessage(void* userData, const char* topic, const char* data1, const char* data2) {
    Listener* self = (Listener*)userData;
    ++self->received; /* only ever touched on the delivery thread */
    if (strcmp(topic, "control/done") == 0) {
        pthread_mutex_lock(&doneLock);
        finished = 1;
        pthread_cond_signal(&doneSignal);
        pthread_mutex_unlock(&doneLock);
        return;
    }
    say("  %-10s got %-22s %s = %s\n", self->name, topic, data1, data2);
    if (strcmp(self->name, "line2") == 0) sleepMilliseconds(120); /* the watchdog will notice */
    if (strcmp(self->name, "press") == 0 && self->received == 3) {
        say("  %-10s has seen enough and destroys itself from its callback%s%s%s\n", self->name, "", "", "");
        /* From inside a callback this call does not wait for the running delivery, so it cannot
           block on itself. The Listener lives in main and stays valid. */
        vrel_MessageBroker_destroySubscriber(&self->handle);
    }
}

typedef struct {
    const char* topic;
    int count;
} PublisherJob;

static void* publisher(void* argument) {
    const PublisherJob* job = (const PublisherJob*)argument;
    int i;
    for (i = 1; i <= job->count; ++i) {
        char value[32];
        snprintf(value, sizeof value, "%d", i * 10);
        vrel_MessageBroker_publish(job->topic, "reading", value);
        sleepMilliseconds(5);
    }
    return NULL;
}

int main(void) {
    Listener listeners[] = {{"everything", {0}, 0}, {"line1", {0}, 0}, {"press", {0}, 0}, {"line2", {0}, 0}};
    const char* topics[] = {"", "plant/line1", "plant/line1/press", "plant/line2"};
    PublisherJob jobs[] = {{"plant/line1/press", 5}, {"plant/line1/oven", 3}, {"plant/line2", 2}};
    pthread_t threads[3];
    vrel_MessageBroker_Subscriber done;
    char uuid[37];
    int i, total = 0;

    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("TarnwellMessageBroker demo\n\n");
    /* Set before init, so that log lines and errors from the broker's start are heard too. */
    vrel_MessageBroker_setErrorHandler(onError);
    vrel_MessageBroker_setExternalDiagnosticLogger(onLog);

    if (vrel_MessageBroker_makeUUIDv4(uuid) == vrel_MessageBroker_Ret_Success) printf("A fresh UUID: %s\n", uuid);
    printf("Publishing before init returns %d (no broker yet, nothing reported)\n",
           (int)vrel_MessageBroker_publish("plant", "x", "y"));

    printf("\nInitialising the broker\n");
    vrel_MessageBroker_init();
    for (i = 0; i < 4; ++i) {
        vrel_MessageBroker_createSubscriber(&listeners[i].handle, onMessage, &listeners[i]);
        vrel_MessageBroker_subscribe(&listeners[i].handle, topics[i]);
        printf("  subscriber %d \"%s\" listens to \"%s\"\n", (int)listeners[i].handle.id, listeners[i].name, topics[i]);
    }
    /* Never gets a valid subscription, so sharing listeners[0] adds nothing to its count; the null
       topic returns 1 and reaches onError. */
    vrel_MessageBroker_createSubscriber(&done, onMessage, &listeners[0]);
    printf("Subscribing with a null topic:\n");
    printf("  ... returns %d\n", (int)vrel_MessageBroker_subscribe(&done, NULL));

    printf("\nThree threads publish\n");
    for (i = 0; i < 3; ++i) pthread_create(&threads[i], NULL, publisher, &jobs[i]);
    for (i = 0; i < 3; ++i) pthread_join(threads[i], NULL);

    /* Queue order is delivery order: once "control/done" arrives, every
       message published before it has been delivered. */
    vrel_MessageBroker_publish("control/done", "", "");
    /* The flag is tested before the first wait, as control/done may already have arrived, and
       again after each wake-up, which can be spurious. */
    pthread_mutex_lock(&doneLock);
    while (!finished) pthread_cond_wait(&doneSignal, &doneLock);
    pthread_mutex_unlock(&doneLock);

    printf("\nTerminating\n");
    /* Ends the delivery and watchdog threads, so received and warnings can be read below without a
       lock. */
    vrel_MessageBroker_terminate();

    printf("\nSummary\n");
    /* Expected counts: everything 10, line1 5 + 3 = 8, press 3 of 5, line2 2, in all 23
       deliveries. */
    for (i = 0; i < 4; ++i) {
        int counted = listeners[i].received - (i == 0 ? 1 : 0); /* "everything" also saw control/done */
        printf("  %-10s received %d message(s)\n", listeners[i].name, counted);
        total += counted;
    }
    printf("  %d deliveries of 10 published messages, %d watchdog warning(s)\n", total, warnings);
    return 0;
}
