/* Hosts that end their process with a broker still current.

   Each variant runs in a child process of its own; the parent checks that
   the child ended by itself (no signal, no hang), with the status the
   variant ends with, and that its output says what it must:

     exit_paths <variant> [library]        the check: runs the child, judges it
     exit_paths child <variant> [library]  the child itself

   Built twice from this file: linked with the library (tmb_exit_paths), and,
   on ELF systems, loading it with dlopen from the path given (tmb_exit_paths_dl),
   for the variants that unload it with a broker still running. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "TarnwellMessageBroker.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#if defined(TMB_EXIT_PATHS_DLOPEN)
#include <dlfcn.h>
#endif

/* ---- the library, linked or loaded ---- */

struct Api {
    vrel_MessageBroker_Ret (*init)(void);
    vrel_MessageBroker_Ret (*createSubscriber)(vrel_MessageBroker_Subscriber*, vrel_MessageBroker_Callback, void*);
    vrel_MessageBroker_Ret (*subscribe)(const vrel_MessageBroker_Subscriber*, const char*);
    vrel_MessageBroker_Ret (*publish)(const char*, const char*, const char*);
    vrel_MessageBroker_Ret (*makeUuid)(char*);
    void (*setLogger)(vrel_MessageBroker_DiagnosticLogger);
    void (*setErrorHandler)(vrel_MessageBroker_ErrorHandler);
    vrel_MessageBroker_Ret (*terminate)(void);
};
static struct Api api;

#if defined(TMB_EXIT_PATHS_DLOPEN)
static void* library;

static void* symbol(const char* name) {
    void* found = dlsym(library, name);
    if (found == NULL) {
        printf("FAIL: no %s in the library\n", name);
        exit(90);
    }
    return found;
}

/* dlsym's object pointer becomes a function pointer by copying its bytes,
   which POSIX allows and ISO C does not forbid. */
#define LOAD(member, name)                         \
    do {                                           \
        void* found = symbol(name);                \
        memcpy(&api.member, &found, sizeof found); \
    } while (0)

static void loadLibrary(const char* path) {
    library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        printf("FAIL: dlopen: %s\n", dlerror());
        exit(91);
    }
    LOAD(init, "vrel_MessageBroker_init");
    LOAD(createSubscriber, "vrel_MessageBroker_createSubscriber");
    LOAD(subscribe, "vrel_MessageBroker_subscribe");
    LOAD(publish, "vrel_MessageBroker_publish");
    LOAD(makeUuid, "vrel_MessageBroker_makeUUIDv4");
    LOAD(setLogger, "vrel_MessageBroker_setExternalDiagnosticLogger");
    LOAD(setErrorHandler, "vrel_MessageBroker_setErrorHandler");
    LOAD(terminate, "vrel_MessageBroker_terminate");
}

static void unloadLibrary(void) {
    if (dlclose(library) != 0) printf("FAIL: dlclose: %s\n", dlerror());
    printf("dlclose returned\n");
    fflush(stdout);
}
#else
static void loadLibrary(const char* path) {
    (void)path;
    api.init = vrel_MessageBroker_init;
    api.createSubscriber = vrel_MessageBroker_createSubscriber;
    api.subscribe = vrel_MessageBroker_subscribe;
    api.publish = vrel_MessageBroker_publish;
    api.makeUuid = vrel_MessageBroker_makeUUIDv4;
    api.setLogger = vrel_MessageBroker_setExternalDiagnosticLogger;
    api.setErrorHandler = vrel_MessageBroker_setErrorHandler;
    api.terminate = vrel_MessageBroker_terminate;
}
#endif

/* ---- what the child's callbacks and threads share ---- */

static void publishSome(int messages);

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static long delivered;     /* callbacks so far */
static int publishedAll;   /* the host has queued everything */
static int threadsReady;   /* publishing threads that have published */
static int threadsRelease; /* publishing threads may end */
static int holdFirst;      /* the first callback waits for publishedAll */

static void sleepFor(long milliseconds) {
    struct timespec span;
    span.tv_sec = milliseconds / 1000;
    span.tv_nsec = (milliseconds % 1000) * 1000000L;
    nanosleep(&span, NULL);
}

/* Waits, under the mutex, until *value reaches `target`, for 30 s at most. */
static int waitFor(const long* value, long target) {
    int i;
    for (i = 0; i < 3000 && *value < target; ++i) {
        pthread_mutex_unlock(&mutex);
        sleepFor(10);
        pthread_mutex_lock(&mutex);
    }
    return *value >= target;
}

static void printLine(const char* line) {
    pthread_mutex_lock(&mutex);
    printf("log: %s\n", line);
    /* The delivery thread's last words: how far delivery got. */
    if (strcmp(line, "EventLoop exited") == 0) printf("delivered %ld\n", delivered);
    fflush(stdout);
    pthread_mutex_unlock(&mutex);
}

static void count(void* userData, const char* topic, const char* data1, const char* data2) {
    (void)userData;
    (void)topic;
    (void)data1;
    (void)data2;
    pthread_mutex_lock(&mutex);
    ++delivered;
    if (delivered == 1 && holdFirst) {
        long all = 0;
        int i;
        /* Held until the host has queued everything and gone on to end
           the process; then a little longer, so that the end finds the
           messages still queued. */
        for (i = 0; i < 3000 && !publishedAll; ++i) {
            pthread_mutex_unlock(&mutex);
            sleepFor(10);
            pthread_mutex_lock(&mutex);
        }
        all = publishedAll;
        pthread_mutex_unlock(&mutex);
        sleepFor(200);
        pthread_mutex_lock(&mutex);
        if (!all) printf("FAIL: the host never queued everything\n");
    }
    pthread_mutex_unlock(&mutex);
}

static void exitNow(void* userData, const char* topic, const char* data1, const char* data2) {
    (void)userData;
    (void)topic;
    (void)data1;
    (void)data2;
    printf("callback calls exit\n");
    fflush(stdout);
    exit(48);
}

/* The error handler ends the process on the first failure, on the host
   thread, while a callback of the delivery in hand fails too and waits for
   the handler's lock to report it. */
static int handlerEntered; /* under mutex */

static void exitFromHandler(vrel_MessageBroker_Ret code, const char* message) {
    (void)code;
    (void)message;
    pthread_mutex_lock(&mutex);
    if (handlerEntered) {
        pthread_mutex_unlock(&mutex);
        printf("FAIL: the callback's report ran before the end\n");
        return;
    }
    handlerEntered = 1;
    pthread_mutex_unlock(&mutex);
    sleepFor(200); /* the callback is now waiting for the handler */
    printf("the handler calls exit\n");
    fflush(stdout);
    exit(52);
}

static void failWhileHandlerRuns(void* userData, const char* topic, const char* data1, const char* data2) {
    int i;
    (void)userData;
    (void)topic;
    (void)data1;
    (void)data2;
    pthread_mutex_lock(&mutex);
    ++delivered;
    for (i = 0; i < 3000 && !handlerEntered; ++i) {
        pthread_mutex_unlock(&mutex);
        sleepFor(10);
        pthread_mutex_lock(&mutex);
    }
    pthread_mutex_unlock(&mutex);
    api.publish(NULL, "", ""); /* reported to the handler */
}

#if defined(TMB_EXIT_PATHS_DLOPEN)
/* The first message's callback is still running when the host unloads the
   library, and only then publishes and makes a UUID: the delivery thread's
   first per-thread state, made inside the broker's teardown at unload. */
static int lateStarted; /* under mutex */

static void publishLate(void* userData, const char* topic, const char* data1, const char* data2) {
    char uuid[37] = "";
    int published;
    int made;
    (void)userData;
    (void)topic;
    (void)data1;
    (void)data2;
    pthread_mutex_lock(&mutex);
    ++delivered;
    if (lateStarted) {
        pthread_mutex_unlock(&mutex);
        return;
    }
    lateStarted = 1;
    pthread_mutex_unlock(&mutex);
    sleepFor(300); /* the host is inside dlclose by now */
    published = (int)api.publish("late", "", "");
    made = (int)api.makeUuid(uuid);
    printf("late publish: %d, late uuid: %d, %d characters\n", published, made, (int)strlen(uuid));
    fflush(stdout);
}

static void* publishOnce(void* argument) {
    (void)argument;
    publishSome(1);
    return NULL;
}
#endif

static void publishSome(int messages) {
    int i;
    for (i = 0; i < messages; ++i) {
        if (api.publish("x", "y", "z") != vrel_MessageBroker_Ret_Success) {
            printf("FAIL: publish\n");
            fflush(stdout);
        }
    }
}

/* Publishes, waits for its messages' delivery, then either calls exit() or
   stays until released. */
static void* publisher(void* argument) {
    const int exitStatus = *(const int*)argument;
    publishSome(100);
    pthread_mutex_lock(&mutex);
    ++threadsReady;
    if (exitStatus != 0) {
        waitFor(&delivered, 1);
        pthread_mutex_unlock(&mutex);
        exit(exitStatus);
    }
    while (!threadsRelease) pthread_cond_wait(&changed, &mutex);
    pthread_mutex_unlock(&mutex);
    return NULL;
}

enum { workerCount = 4 };
static pthread_t workers[workerCount];
static const int stayAlive = 0;

static void startWorkers(void) {
    int i;
    for (i = 0; i < workerCount; ++i) pthread_create(&workers[i], NULL, publisher, (void*)&stayAlive);
    pthread_mutex_lock(&mutex);
    while (threadsReady < workerCount) {
        pthread_mutex_unlock(&mutex);
        sleepFor(5);
        pthread_mutex_lock(&mutex);
    }
    pthread_mutex_unlock(&mutex);
}

static void endWorkers(void) {
    int i;
    pthread_mutex_lock(&mutex);
    threadsRelease = 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
    for (i = 0; i < workerCount; ++i) pthread_join(workers[i], NULL);
}

static void awaitDeliveries(long target) {
    pthread_mutex_lock(&mutex);
    if (!waitFor(&delivered, target)) printf("FAIL: only %ld of %ld delivered\n", delivered, target);
    fflush(stdout);
    pthread_mutex_unlock(&mutex);
}

/* Publishes and makes a UUID on the calling thread once its thread storage
   has gone: an exit handler runs after the thread's thread_local
   destructors. */
static void publishAtExit(void) {
    char uuid[37] = "";
    int made;
    printf("publish at exit: %d\n", (int)api.publish("x", "y", "z"));
    made = (int)api.makeUuid(uuid);
    printf("uuid at exit: %d, %d characters\n", made, (int)strlen(uuid));
    fflush(stdout);
}

#if defined(__SANITIZE_THREAD__)
#define TMB_NO_THREADS_AFTER_FORK 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TMB_NO_THREADS_AFTER_FORK 1
#endif
#endif

#if !defined(_WIN32)
/* A child made by fork() after init: the broker's threads were not copied,
   so the child starts with no broker current, may make one of its own, and
   ends by exit() with that broker destroyed. Forked once every delivery is
   done, so that no thread holds a lock of this program then. */
static int forkAndEndTheChild(void) {
    const int childStatus = 54;
    pid_t child;
    int status = 0;
    int i;
    fflush(stdout);
    child = fork();
    if (child < 0) return 0;
    if (child == 0) {
        vrel_MessageBroker_Subscriber subscriber;
        long before;
        printf("publish in the forked child: %d\n", (int)api.publish("x", "y", "z"));
        if (api.publish("x", "y", "z") != vrel_MessageBroker_Ret_Failure) printf("FAIL: a broker is current\n");
        if (api.terminate() != vrel_MessageBroker_Ret_Success) printf("FAIL: terminate in the child\n");
#if defined(TMB_NO_THREADS_AFTER_FORK)
        /* ThreadSanitizer cannot start threads in the child of a process
           that has threads: the child only ends. */
        fflush(stdout);
        exit(childStatus);
#endif
        if (api.init() != vrel_MessageBroker_Ret_Success) printf("FAIL: init in the child\n");
        if (api.createSubscriber(&subscriber, count, NULL) != vrel_MessageBroker_Ret_Success ||
            api.subscribe(&subscriber, "") != vrel_MessageBroker_Ret_Success) {
            printf("FAIL: subscribing in the child\n");
        }
        pthread_mutex_lock(&mutex);
        before = delivered;
        pthread_mutex_unlock(&mutex);
        publishSome(10);
        awaitDeliveries(before + 10);
        exit(childStatus);
    }
    for (i = 0; i < 3000; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) {
            printf("the forked child ended with %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
            return 1;
        }
        sleepFor(10);
    }
    printf("FAIL: the forked child hangs: ending it\n");
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return 0;
}
#endif

static vrel_MessageBroker_Subscriber startBroker(vrel_MessageBroker_Callback callback) {
    vrel_MessageBroker_Subscriber subscriber;
    api.setLogger(printLine);
    if (api.init() != vrel_MessageBroker_Ret_Success) exit(92);
    if (api.createSubscriber(&subscriber, callback, NULL) != vrel_MessageBroker_Ret_Success) exit(93);
    if (api.subscribe(&subscriber, "") != vrel_MessageBroker_Ret_Success) exit(94);
    return subscriber;
}

/* ---- the variants ---- */

struct Variant {
    const char* name;
    int status;           /* the child's exit status */
    int brokerDestroyed;  /* it logs "EventLoop exited" before the end */
    const char* expected; /* more lines the output must hold, or null */
    int needsLibraryPath;
    long lessDelivered; /* if not 0: fewer messages than this were delivered */
};

/* The broker is left to the system at exit on Windows (see LibraryState.cpp). */
#if defined(_WIN32)
#define DESTROYED 0
#else
#define DESTROYED 1
#endif

static const struct Variant variants[] = {
    {"return-idle", 40, DESTROYED, NULL, 0, 0},
    {"exit-from-main", 41, DESTROYED, NULL, 0, 0},
    {"return-from-main", 42, DESTROYED, NULL, 0, 0},
    {"return-with-messages-queued", 43, DESTROYED, NULL, 0, 100000},
    {"exit-from-publishing-thread", 44, DESTROYED, NULL, 0, 0},
    {"return-with-publishing-threads-running", 45, DESTROYED, NULL, 0, 0},
    {"return-after-publishing-threads-ended", 46, DESTROYED, NULL, 0, 0},
    {"publish-in-exit-handler", 47, DESTROYED, "publish at exit: 0\nuuid at exit: 0, 36 characters\n", 0, 0},
    {"exit-inside-callback", 48, 0, "callback calls exit\n", 0, 0},
    {"exit-in-error-handler-while-a-callback-reports", 52, 0, "the handler calls exit\n", 0, 0},
#if !defined(_WIN32)
    {"exit-in-forked-child", 53, 1, "the forked child ended with 54\n", 0, 0},
#endif
#if defined(TMB_EXIT_PATHS_DLOPEN)
    {"dlclose-after-publishing-here", 49, 1, "dlclose returned\n", 1, 0},
    {"dlclose-after-publishing-elsewhere", 50, 1, "dlclose returned\n", 1, 0},
    {"dlclose-after-publishing-threads-ended", 51, 1, "log: EventLoop exited\ndelivered 400\ndlclose returned\n", 1, 0},
    {"dlclose-while-a-callback-first-publishes", 55, 1, "late publish: 0, late uuid: 0, 36 characters\n", 1, 0},
#endif
};
enum { variantCount = sizeof variants / sizeof variants[0] };

static int runChild(const struct Variant* variant, const char* libraryPath) {
    const char* name = variant->name;
    loadLibrary(libraryPath);
    if (strcmp(name, "exit-inside-callback") == 0) {
        startBroker(exitNow);
        api.publish("bye", "", "");
        sleepFor(10000);
        return 4; /* the callback never ran */
    }
    if (strcmp(name, "exit-in-error-handler-while-a-callback-reports") == 0) {
        api.setErrorHandler(exitFromHandler);
        startBroker(failWhileHandlerRuns);
        api.publish("x", "y", "z");
        awaitDeliveries(1);
        api.publish(NULL, "", ""); /* reported to the handler, which ends the process */
        return 6;                  /* the handler never ran */
    }
#if defined(TMB_EXIT_PATHS_DLOPEN)
    if (strcmp(name, "dlclose-while-a-callback-first-publishes") == 0) {
        pthread_t thread;
        startBroker(publishLate);
        /* Published from a thread that has ended, so that no living thread
           holds state of the library and dlclose unloads it. */
        pthread_create(&thread, NULL, publishOnce, NULL);
        pthread_join(thread, NULL);
        awaitDeliveries(1);
        unloadLibrary();
        return variant->status;
    }
#endif
    startBroker(count);
    if (strcmp(name, "return-idle") == 0) return variant->status;
    if (strcmp(name, "exit-from-main") == 0) {
        publishSome(100);
        awaitDeliveries(1);
        exit(variant->status);
    }
    if (strcmp(name, "return-from-main") == 0) {
        publishSome(100);
        awaitDeliveries(1);
        return variant->status;
    }
    if (strcmp(name, "return-with-messages-queued") == 0) {
        holdFirst = 1;
        publishSome(100000);
        pthread_mutex_lock(&mutex);
        publishedAll = 1;
        pthread_mutex_unlock(&mutex);
        return variant->status;
    }
    if (strcmp(name, "exit-from-publishing-thread") == 0) {
        pthread_t thread;
        static int status;
        status = variant->status;
        pthread_create(&thread, NULL, publisher, &status);
        pthread_join(thread, NULL);
        return 5; /* the thread never called exit */
    }
    if (strcmp(name, "return-with-publishing-threads-running") == 0) {
        startWorkers();
        publishSome(100);
        awaitDeliveries(5 * 100);
        return variant->status;
    }
    if (strcmp(name, "return-after-publishing-threads-ended") == 0) {
        startWorkers();
        endWorkers();
        publishSome(100);
        awaitDeliveries(5 * 100);
        return variant->status;
    }
    if (strcmp(name, "publish-in-exit-handler") == 0) {
        char uuid[37];
        api.makeUuid(uuid); /* the thread's generator, destroyed at its end */
        publishSome(100);
        awaitDeliveries(1);
        atexit(publishAtExit);
        return variant->status;
    }
#if !defined(_WIN32)
    if (strcmp(name, "exit-in-forked-child") == 0) {
        publishSome(100);
        awaitDeliveries(100);
        forkAndEndTheChild();
        return variant->status;
    }
#endif
#if defined(TMB_EXIT_PATHS_DLOPEN)
    if (strcmp(name, "dlclose-after-publishing-here") == 0) {
        publishSome(100);
        awaitDeliveries(1);
        unloadLibrary();
        return variant->status;
    }
    if (strcmp(name, "dlclose-after-publishing-elsewhere") == 0) {
        startWorkers();
        publishSome(100);
        awaitDeliveries(5 * 100);
        unloadLibrary();
        endWorkers();
        sleepFor(100);
        return variant->status;
    }
    if (strcmp(name, "dlclose-after-publishing-threads-ended") == 0) {
        startWorkers();
        endWorkers();
        awaitDeliveries(4 * 100);
        /* With no thread left that holds state of the library, dlclose
           unloads it, and the broker is destroyed inside that call. */
        unloadLibrary();
        return variant->status;
    }
#endif
    printf("FAIL: unknown variant %s\n", name);
    return 99;
}

/* ---- the parent ---- */

static const struct Variant* findVariant(const char* name) {
    int i;
    for (i = 0; i < variantCount; ++i) {
        if (strcmp(variants[i].name, name) == 0) return &variants[i];
    }
    return NULL;
}

/* Runs the child with its output going to `outputPath`; returns its exit
   status, or -1 if it was killed by a signal or had to be ended. */
#if defined(_WIN32)
static int runAndWait(const char* self, const char* variant, const char* libraryPath, const char* outputPath) {
    char commandLine[4096];
    SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
    STARTUPINFOA startup;
    PROCESS_INFORMATION process;
    DWORD status = 0;
    HANDLE output =
        CreateFileA(outputPath, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    char program[MAX_PATH];
    if (output == INVALID_HANDLE_VALUE) return -1;
    /* This program's own path, as the system knows it. */
    if (GetModuleFileNameA(NULL, program, sizeof program) == 0) return -1;
    (void)self;
    snprintf(commandLine, sizeof commandLine, "\"%s\" child %s \"%s\"", program, variant, libraryPath);
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    if (!CreateProcessA(NULL, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
        CloseHandle(output);
        return -1;
    }
    CloseHandle(output);
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        printf("the child hangs: ending it\n");
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        status = (DWORD)-1;
    } else {
        GetExitCodeProcess(process.hProcess, &status);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return (int)status;
}
#else
static int runAndWait(const char* self, const char* variant, const char* libraryPath, const char* outputPath) {
    int status = 0;
    int i;
    pid_t child;
    fflush(stdout);
    child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        FILE* output = freopen(outputPath, "w", stdout);
        if (output == NULL) _exit(95);
        dup2(fileno(stdout), 2);
        execl(self, self, "child", variant, libraryPath, (char*)NULL);
        _exit(96);
    }
    for (i = 0; i < 6000; ++i) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            if (WIFSIGNALED(status)) {
                printf("the child was killed by signal %d\n", WTERMSIG(status));
                return -1;
            }
            return WEXITSTATUS(status);
        }
        sleepFor(10);
    }
    printf("the child hangs: ending it\n");
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}
#endif

static int check(const char* self, const struct Variant* variant, const char* libraryPath) {
    char outputPath[256];
    char text[1 << 16];
    size_t size = 0;
    FILE* output;
    int status;
    int failed = 0;
    snprintf(outputPath, sizeof outputPath, "exit_paths.%s.out", variant->name);
    status = runAndWait(self, variant->name, libraryPath, outputPath);
    output = fopen(outputPath, "r");
    if (output != NULL) {
        size = fread(text, 1, sizeof text - 1, output);
        fclose(output);
    }
    text[size] = '\0';
    printf("--- output of %s\n%s--- end\n", variant->name, text);
    if (status != variant->status) {
        printf("FAIL: the child ended with %d, not %d\n", status, variant->status);
        failed = 1;
    }
    if (strstr(text, "FAIL") != NULL) failed = 1;
    if (variant->brokerDestroyed && strstr(text, "log: EventLoop exited\n") == NULL) {
        printf("FAIL: the broker was not destroyed at the end\n");
        failed = 1;
    }
    if (!variant->brokerDestroyed && strstr(text, "EventLoop exited") != NULL) {
        printf("FAIL: the broker was destroyed, on its own thread\n");
        failed = 1;
    }
    if (variant->expected != NULL && strstr(text, variant->expected) == NULL) {
        printf("FAIL: the output lacks \"%s\"\n", variant->expected);
        failed = 1;
    }
    if (variant->lessDelivered != 0 && variant->brokerDestroyed) {
        const char* last = strstr(text, "delivered ");
        if (last == NULL || strtol(last + strlen("delivered "), NULL, 10) >= variant->lessDelivered) {
            printf("FAIL: no messages were still queued at the end\n");
            failed = 1;
        }
    }
    printf("%s: %s\n", variant->name, failed ? "failed" : "passed");
    return failed ? 1 : 0;
}

int main(int argc, char** argv) {
    const struct Variant* variant;
    const char* libraryPath;
    if (argc >= 3 && strcmp(argv[1], "child") == 0) {
        variant = findVariant(argv[2]);
        if (variant == NULL) return 98;
        return runChild(variant, argc >= 4 ? argv[3] : "");
    }
    if (argc < 2) return 97;
    variant = findVariant(argv[1]);
    libraryPath = argc >= 3 ? argv[2] : "";
    if (variant == NULL || (variant->needsLibraryPath && libraryPath[0] == '\0')) {
        printf("usage: exit_paths <variant> [library]\n");
        return 97;
    }
    return check(argv[0], variant, libraryPath);
}
