/**
 * @file TarnwellMessageBroker.h
 * @brief TarnwellMessageBroker: an in-process publish/subscribe message broker (the C interface).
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
 *
 * The C names carry the prefix vrel_, reserved for this ABI: it stays
 * whatever the product is called, so linked programs never break over a name.
 *
 * @code
 * vrel_MessageBroker_Subscriber sensors;
 * vrel_MessageBroker_init();
 * vrel_MessageBroker_createSubscriber(&sensors, onReading, NULL);
 * vrel_MessageBroker_subscribe(&sensors, "sensors");
 * vrel_MessageBroker_publish("sensors/a/b", "temperature", "21.5");
 * ... wait until onReading has seen it: delivery is asynchronous ...
 * vrel_MessageBroker_destroySubscriber(&sensors);
 * vrel_MessageBroker_terminate();
 * @endcode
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

/**
 * @brief Result of every function but the two setters. Held in 32 bits.
 *
 * A failed call also reaches the error handler (vrel_MessageBroker_setErrorHandler),
 * on the thread whose call failed, except a call made without a broker.
 */
typedef enum vrel_MessageBroker_Ret {
    /** The operation ran to its end. */
    vrel_MessageBroker_Ret_Success = 0,
    /** Not attempted: no broker is initialised (nothing is reported), or an
        argument was null (the error handler receives 1, "Preconditions failed"). */
    vrel_MessageBroker_Ret_Failure = 1,
    /** Attempted and failed (no memory, a thread that could not start, the
        random source, a lock the system refused, a refused init or terminate);
        the error handler receives 2 and the error's text. */
    vrel_MessageBroker_Ret_Exception = 2
} vrel_MessageBroker_Ret;

#ifdef __cplusplus
static_assert(sizeof(vrel_MessageBroker_Ret) == 4, "vrel_MessageBroker_Ret must be 32 bits");
#else
typedef char vrel_MessageBroker_Ret_is_32_bits[sizeof(vrel_MessageBroker_Ret) == 4 ? 1 : -1];
#endif

/**
 * @brief A subscriber handle, owned by the caller.
 *
 * The library reads and writes only `id` and keeps no pointer to the
 * structure once a call has returned, so it may live anywhere and be copied.
 */
typedef struct vrel_MessageBroker_Subscriber {
    /** The subscriber's id, written by vrel_MessageBroker_createSubscriber; ids start at 0 for every broker. */
    int32_t id;
} vrel_MessageBroker_Subscriber;

/**
 * @brief A subscriber's callback.
 *
 * Called on the broker's delivery thread for every message that matches one
 * of the subscriber's topics, once per message however many of its
 * subscriptions match, in ascending subscriber id among the message's
 * subscribers. It may call every function but init and terminate.
 *
 * @param userData what was given to vrel_MessageBroker_createSubscriber
 * @param topic,data1,data2 the strings given to vrel_MessageBroker_publish,
 *        valid only during the call
 */
typedef void (*vrel_MessageBroker_Callback)(void* userData, const char* topic, const char* data1, const char* data2);

/**
 * @brief The error handler: hears of every failed call.
 *
 * Called on the thread whose call failed; calls are serialised library-wide.
 * It may call every function but init and terminate; their failures reach
 * it too.
 *
 * @param code vrel_MessageBroker_Ret_Failure or vrel_MessageBroker_Ret_Exception
 * @param message "Preconditions failed" for code 1, the error's text for code 2;
 *        valid only during the call
 */
typedef void (*vrel_MessageBroker_ErrorHandler)(vrel_MessageBroker_Ret code, const char* message);

/**
 * @brief The diagnostic logger: receives the library's log lines.
 *
 * Lines arrive exactly as built ("EventLoop starting", "Removing subscriber
 * <id>\n", the watchdog's warnings...), on whichever thread writes them;
 * calls from different threads may overlap.
 *
 * @param line the line, valid only during the call
 */
typedef void (*vrel_MessageBroker_DiagnosticLogger)(const char* line);

/**
 * @brief Builds a new broker with its delivery and watchdog threads and makes it current.
 *
 * Then destroys the previous broker, if any, with all its subscribers,
 * subscriptions and queued messages.
 *
 * Threads: must not run at the same time as any other call that needs a
 * broker on the host's threads, and never from a subscriber callback, the
 * error handler or the logger.
 *
 * @return vrel_MessageBroker_Ret_Success; vrel_MessageBroker_Ret_Exception when
 *         the new broker cannot be built (the previous one then stays current)
 *         or when called from a callback, the error handler or the logger.
 */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret vrel_MessageBroker_init(void);

/**
 * @brief Destroys the current broker, if any.
 *
 * Waits for the message being delivered to reach all its subscribers, drops
 * the queued ones and ends both threads. A program that wants its messages
 * delivered waits for them before it terminates.
 *
 * A broker still current when the process ends (exit on any thread, a
 * return from main) or the library is unloaded is destroyed then in the same
 * way; it is left to the system when the process ends on one of the
 * library's threads or inside the error handler, and on Windows. In a child
 * made by fork() no broker is current until it calls init: the parent's
 * broker, whose threads the child lacks, is left unused in its memory. Fork
 * while no other thread is inside a call of this library.
 *
 * Threads: the same rule as vrel_MessageBroker_init.
 *
 * @return vrel_MessageBroker_Ret_Success (also without a broker);
 *         vrel_MessageBroker_Ret_Exception when called from a callback, the
 *         error handler or the logger.
 */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret vrel_MessageBroker_terminate(void);

/**
 * @brief Registers a subscriber and writes its new id into `subscriber->id`.
 *
 * Ids start at 0 for every broker. A subscriber created inside a callback
 * does not receive the message being delivered. Any thread, callbacks
 * included.
 *
 * @param subscriber the handle that receives the id
 * @param callback called for every matching message, on the delivery thread
 * @param userData handed to every call of `callback`; may be null
 * @return vrel_MessageBroker_Ret_Success; vrel_MessageBroker_Ret_Failure without a
 *         broker or when `subscriber` or `callback` is null;
 *         vrel_MessageBroker_Ret_Exception when there is no memory.
 */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret vrel_MessageBroker_createSubscriber(
    vrel_MessageBroker_Subscriber* subscriber, vrel_MessageBroker_Callback callback, void* userData);

/**
 * @brief Removes a subscriber with all its subscriptions.
 *
 * Logs "Removing subscriber <id>\n"; it allocates nothing and cannot fail
 * once the handle is not null. An id that is not registered is accepted.
 *
 * Threads: on a host thread it waits for the message being delivered, so the
 * callback is not running and is never called again once it returns; a
 * callback must therefore not wait for a thread that is in this call. From
 * inside a callback (its own included) or the error handler it does not
 * wait; the subscriber gets no later message.
 *
 * @param subscriber the handle whose id is removed
 * @return vrel_MessageBroker_Ret_Success; vrel_MessageBroker_Ret_Failure without a
 *         broker or for a null handle.
 */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret
vrel_MessageBroker_destroySubscriber(const vrel_MessageBroker_Subscriber* subscriber);

/**
 * @brief Subscribes to a topic and to every topic below it.
 *
 * One trailing "/" is dropped; the empty topic receives everything.
 * Subscribing twice equals subscribing once. Matching uses the subscriptions
 * in force when a message is delivered. Any thread, callbacks included.
 *
 * @param subscriber the subscriber, by its id
 * @param topic the topic; copied
 * @return vrel_MessageBroker_Ret_Success; vrel_MessageBroker_Ret_Failure without a
 *         broker or for a null argument; vrel_MessageBroker_Ret_Exception when
 *         there is no memory.
 */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret
vrel_MessageBroker_subscribe(const vrel_MessageBroker_Subscriber* subscriber, const char* topic);

/**
 * @brief Removes one subscription of a subscriber.
 *
 * One trailing "/" is dropped; removing a subscription that does not exist
 * succeeds. Any thread, callbacks included.
 *
 * @param subscriber the subscriber, by its id
 * @param topic the topic it subscribed to
 * @return vrel_MessageBroker_Ret_Success; vrel_MessageBroker_Ret_Failure without a
 *         broker or for a null argument; vrel_MessageBroker_Ret_Exception when
 *         there is no memory.
 */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret
vrel_MessageBroker_unsubscribe(const vrel_MessageBroker_Subscriber* subscriber, const char* topic);

/**
 * @brief Queues a message and returns without waiting for its delivery.
 *
 * The three strings are copied. The delivery thread takes messages in the
 * order they were queued and calls the matching subscribers' callbacks,
 * matching with the subscriptions in force at that moment. A message
 * published from inside a callback is delivered after every callback of the
 * current message. The delivery thread runs until the broker is terminated
 * or replaced: a failed delivery loses only its own message, so no publish
 * is refused for it. Any thread, callbacks included.
 *
 * @code
 * vrel_MessageBroker_publish("plant/hall/temperature", "celsius", "21.5");
 * @endcode
 *
 * @param topic the topic, "/"-separated levels
 * @param data1,data2 the message's two strings
 * @return vrel_MessageBroker_Ret_Success; vrel_MessageBroker_Ret_Failure without a
 *         broker or for a null argument; vrel_MessageBroker_Ret_Exception when
 *         there is no memory for the message or one string has 2^32 - 3 bytes
 *         or more.
 */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret vrel_MessageBroker_publish(const char* topic, const char* data1,
                                                                         const char* data2);

/**
 * @brief Writes a new random version-4 UUID.
 *
 * 36 lower-case characters and a zero byte. Needs no broker; any thread.
 *
 * @param buffer at least 37 bytes
 * @return vrel_MessageBroker_Ret_Success; vrel_MessageBroker_Ret_Failure for a null
 *         buffer; vrel_MessageBroker_Ret_Exception when the random source fails.
 */
VREL_MESSAGEBROKER_API vrel_MessageBroker_Ret vrel_MessageBroker_makeUUIDv4(char* buffer);

/**
 * @brief Replaces the error handler.
 *
 * Needs no broker; the handler stays across init and terminate. Waits for a
 * handler call that is running; once it returns, the old handler is never
 * called again. Any thread, the handler itself included.
 *
 * @param handler the new handler; null removes it
 */
VREL_MESSAGEBROKER_API void vrel_MessageBroker_setErrorHandler(vrel_MessageBroker_ErrorHandler handler);

/**
 * @brief Replaces the diagnostic logger.
 *
 * Needs no broker; the logger stays across init and terminate. Never waits,
 * so a call of the old logger may still be running when it returns. Any
 * thread.
 *
 * @param logger the new logger; null removes it
 */
VREL_MESSAGEBROKER_API void vrel_MessageBroker_setExternalDiagnosticLogger(vrel_MessageBroker_DiagnosticLogger logger);

#ifdef __cplusplus
}
#endif

#endif /* TARNWELL_MESSAGE_BROKER_H */
