/*
 * TarnwellMessageBroker: an in-process publish/subscribe message broker.
 *
 * Topics are byte strings whose levels are separated by "/". A subscription to
 * a topic receives every message published to that topic or to any topic
 * below it; a subscription to the empty topic receives everything.
 *
 * Publishing copies the message into a queue and returns. One delivery thread
 * per broker takes messages off the queue in order and calls the callbacks of
 * the matching subscribers, one after another, in ascending subscriber id.
 *
 * Threading rules for the host:
 *   - Every function may be called from any thread.
 *   - vrel_MessageBroker_init and vrel_MessageBroker_terminate must not run at
 *     the same time as any other call that needs a broker; keep them apart
 *     from the rest of the traffic.
 *   - They must not be called from a subscriber callback, the error handler or
 *     the diagnostic logger: such a call is refused with result 2.
 *   - All other functions may be called from inside a subscriber callback,
 *     the error handler and the logger. A call made on one of the library's
 *     threads acts on the broker that thread belongs to, also while the host
 *     terminates or replaces it.
 *
 * Every string handed to a callback, the error handler or the logger is valid
 * only during that call. Every string passed in is copied before the call
 * returns.
 */
#ifndef TARNWELL_MESSAGE_BROKER_H
#define TARNWELL_MESSAGE_BROKER_H

#include <stdint.h>

/** @name Compile-time version of the broker library
 *  The version of this header; the build checks it against the project's.
 *  Usable in `#if` by a host that must tell versions apart.
 *  @{ */
#define TARNWELL_MESSAGE_BROKER_VERSION_MAJOR 1 /**< Raised by incompatible changes. */
#define TARNWELL_MESSAGE_BROKER_VERSION_MINOR 0 /**< Raised by compatible additions. */
#define TARNWELL_MESSAGE_BROKER_VERSION_PATCH 0 /**< Raised by fixes. */
/** @} */

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(TARNWELL_MESSAGE_BROKER_BUILDING)
#define VREL_MESSAGEBROKER_API __declspec(dllexport)
#elif defined(TARNWELL_MESSAGE_BROKER_STATIC)
#define VREL_MESSAGEBROKER_API /* linked with the library's objects, not the DLL */
#else
#define VREL_MESSAGEBROKER_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VREL_MESSAGEBROKER_API __attribute__((visibility("default")))
#else
#define VREL_MESSAGEBROKER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result of the eight guarded operations. Held in 32 bits. */
typedef enum vrel_MessageBroker_Ret {
    /* The operation ran to its end. */
    vrel_MessageBroker_Ret_Success = 0,
    /* Not attempted: no broker is initialised (nothing is reported), or an
       argument was null (the error handler receives 1, "Preconditions failed"). */
    vrel_MessageBroker_Ret_Failure = 1,
    /* Attempted and failed; the error handler receives 2 and the error's text. */
    vrel_MessageBroker_Ret_Exception = 2
} vrel_MessageBroker_Ret;

#ifdef __cplusplus
static_assert(sizeof(vrel_MessageBroker_Ret) == 4, "vrel_MessageBroker_Ret must be 32 bits");
#else
typedef char vrel_MessageBroker_Ret_is_32_bits[sizeof(vrel_MessageBroker_Ret) == 4 ? 1 : -1];
#endif

/* A subscriber handle, owned by the caller. The library reads and writes only
   `id` and keeps no pointer to the structure once a call has returned. */
typedef struct vrel_MessageBroker_Subscriber {
    int32_t id;
} vrel_MessageBroker_Subscriber;

/* Called on the delivery thread for every message that matches one of the
   subscriber's topics. The strings are those given to vrel_MessageBroker_publish,
   valid only during the call. */
typedef void (*vrel_MessageBroker_Callback)(void* userData, const char* topic, const char* data1, const char* data2);

/* Called on the thread whose call failed, with code 1 or 2 and a text valid
   only during the call. Calls are serialised library-wide. */
typedef void (*vrel_MessageBroker_ErrorHandler)(vrel_MessageBroker_Ret code, const char* message);

/* Receives the library's log lines exactly as built, on whichever thread
   writes them; calls from different threads may overlap. */
typedef void (*vrel_MessageBroker_DiagnosticLogger)(const char* line);

/* Builds a new broker with its delivery and watchdog threads and makes it
   current, then destroys the previous one with all its subscribers,
   subscriptions and queued messages. Returns 0, or 2 when the new broker
   cannot be built (the previous one then stays current) or when called from a
   subscriber callback, the error handler or the logger. */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret vrel_MessageBroker_init(void);

/* Destroys the current broker, if any: waits for the message being delivered
   to reach all its subscribers, drops the queued ones and ends both threads.
   Returns 0 (also without a broker), or 2 when called from a subscriber
   callback, the error handler or the logger. A broker still current when
   the process ends (exit on any thread, a return from main) or the library
   is unloaded is destroyed then in the same way; it is left to the system
   when the process ends on one of the library's threads or inside the error
   handler, and on Windows. In a child made by fork() no broker is current
   until it calls init: the parent's broker, whose threads the child lacks,
   is left unused in its memory. Fork while no other thread is inside a
   call of this library. */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret vrel_MessageBroker_terminate(void);

/* Registers a subscriber with `callback` and `userData` (which may be null)
   and writes its new id into `subscriber->id`. Ids start at 0 for every broker.
   Returns 1 without a broker or when `subscriber` or `callback` is null. */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret vrel_MessageBroker_createSubscriber(
    vrel_MessageBroker_Subscriber* subscriber, vrel_MessageBroker_Callback callback, void* userData);

/* Removes the subscriber named by `subscriber->id` with all its subscriptions,
   and logs "Removing subscriber <id>\n"; it cannot fail once the handle is
   not null. On a host thread it waits for the message being delivered, so the
   callback is never running or called once it returns: a callback must not
   wait for a thread that is in this call. From inside a callback or the error
   handler it does not wait; the subscriber gets no later message. An id that
   is not registered is accepted. Returns 1 without a broker or for a null
   handle. */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret
vrel_MessageBroker_destroySubscriber(const vrel_MessageBroker_Subscriber* subscriber);

/* Subscribes `subscriber->id` to `topic` (one trailing "/" is dropped).
   Subscribing twice equals subscribing once. Returns 1 without a broker or for
   a null argument. */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret
vrel_MessageBroker_subscribe(const vrel_MessageBroker_Subscriber* subscriber, const char* topic);

/* Removes the subscription of `subscriber->id` to `topic` (one trailing "/"
   is dropped). Returns 1 without a broker or for a null argument. */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret
vrel_MessageBroker_unsubscribe(const vrel_MessageBroker_Subscriber* subscriber, const char* topic);

/* Copies the three strings into the queue and returns without waiting for
   delivery. Matching uses the subscriptions in force when the message is
   delivered. Returns 1 without a broker or for a null argument, 2 when there
   is no memory for the message or one string has 2^32 - 3 bytes or more. The
   delivery thread runs until the broker is terminated or replaced: a failed
   delivery loses only its own message, so no publish is refused for it. */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret vrel_MessageBroker_publish(const char* topic, const char* data1,
                                                                         const char* data2);

/* Writes a new random version-4 UUID, 36 lower-case characters and a zero
   byte, into `buffer`, which must hold at least 37 bytes. Needs no broker.
   Returns 1 for a null buffer, 2 when the random source fails. */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret vrel_MessageBroker_makeUUIDv4(char* buffer);

/* Replaces the error handler; null removes it. Waits for a handler call that
   is running; once it returns, the old handler is never called again. */
VREL_MESSAGEBROKER_API void vrel_MessageBroker_setErrorHandler(vrel_MessageBroker_ErrorHandler handler);

/* Replaces the diagnostic logger; null removes it. Never waits. */
VREL_MESSAGEBROKER_API void vrel_MessageBroker_setExternalDiagnosticLogger(vrel_MessageBroker_DiagnosticLogger logger);

#ifdef __cplusplus
}
#endif

#endif /* TARNWELL_MESSAGE_BROKER_H */
