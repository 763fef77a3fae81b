/**
 * @file TarnwellMqttBridge.h
 * @brief TarnwellMqttBridge: the MQTT 5 bridge between local brokers (the C interface).
 *
 * TarnwellMqttBridge carries chosen topics of the local TarnwellMessageBroker
 * to an MQTT 5 broker, and chosen MQTT topics into the local broker, so that
 * several processes, each with its own local broker, share one topic tree.
 *
 * A local topic L is the MQTT topic "<namespace>/L"; the MQTT topic
 * "<namespace>/X" is the local topic X. A message's two strings travel as
 * one MQTT payload: data1, one zero byte, data2. docs/bridge.md has the
 * whole contract: mapping, payload, loops, guarantees, configuration,
 * counters and security.
 *
 * Threading rules for the host:
 *   - Start a bridge after vrel_MessageBroker_init and stop it before
 *     vrel_MessageBroker_terminate (or an init that replaces the broker).
 *   - vrel_MqttBridge_start and vrel_MqttBridge_stop must not be called from
 *     a subscriber callback of the local broker; stop refuses it.
 *   - vrel_MqttBridge_readCounters may be called from any thread, at any time
 *     between start and stop.
 *   - The status callback runs on the bridge's own thread (named
 *     "Tarnwell/Bridge"); it must not call vrel_MqttBridge_stop.
 */
#ifndef TARNWELL_MQTT_BRIDGE_H
#define TARNWELL_MQTT_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

/** @name Compile-time version of the bridge library
 *  The version of this header; vrel_MqttBridge_version() gives the
 *  library's at run time. The build checks them against the project's.
 *  @{ */
#define TARNWELL_MQTT_BRIDGE_VERSION_MAJOR 1 /**< Incompatible changes raise it. */
#define TARNWELL_MQTT_BRIDGE_VERSION_MINOR 0 /**< Compatible additions raise it. */
#define TARNWELL_MQTT_BRIDGE_VERSION_PATCH 0 /**< Fixes raise it. */
/** The three numbers in one, as vrel_MqttBridge_version() returns them:
    major * 1000000 + minor * 1000 + patch. */
#define TARNWELL_MQTT_BRIDGE_VERSION                                                            \
    (TARNWELL_MQTT_BRIDGE_VERSION_MAJOR * 1000000 + TARNWELL_MQTT_BRIDGE_VERSION_MINOR * 1000 + \
     TARNWELL_MQTT_BRIDGE_VERSION_PATCH)
/** @} */

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(TARNWELL_MQTT_BRIDGE_BUILDING)
#define VREL_MQTTBRIDGE_API __declspec(dllexport)
#else
#define VREL_MQTTBRIDGE_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VREL_MQTTBRIDGE_API __attribute__((visibility("default")))
#else
#define VREL_MQTTBRIDGE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @brief Result of vrel_MqttBridge_start, vrel_MqttBridge_stop and vrel_MqttBridge_readCounters. */
typedef enum vrel_MqttBridge_Ret {
    /** The call did what it says. */
    vrel_MqttBridge_Ret_Success = 0,
    /** Refused before anything was attempted: an invalid configuration or
       argument, or a call from a place it is not allowed (see the rules). */
    vrel_MqttBridge_Ret_Refused = 1,
    /** Attempted and failed: no memory, a thread that could not start, the
       client library refusing its set-up. */
    vrel_MqttBridge_Ret_Failure = 2
} vrel_MqttBridge_Ret;

/** @brief What happens to a message exported while the bridge's queue is full. */
typedef enum vrel_MqttBridge_DropPolicy {
    vrel_MqttBridge_DropNewest = 0, /**< the new message is dropped */
    vrel_MqttBridge_DropOldest = 1  /**< the oldest queued message makes room */
} vrel_MqttBridge_DropPolicy;

/** @brief Events handed to the status callback, with a text made for people. */
typedef enum vrel_MqttBridge_Event {
    vrel_MqttBridge_Connected = 0,     /**< connected and subscribed: exports flow */
    vrel_MqttBridge_Disconnected = 1,  /**< the connection was lost or closed */
    vrel_MqttBridge_ConnectFailed = 2, /**< an attempt failed (the text says why) */
    vrel_MqttBridge_Dropped = 3,       /**< messages were dropped (at most one report a second) */
    vrel_MqttBridge_Unmappable = 4,    /**< topics MQTT cannot carry, or malformed input (at most one a second) */
    vrel_MqttBridge_Stopped = 5        /**< the bridge has stopped */
} vrel_MqttBridge_Event;

/**
 * @brief The status callback: hears of connections, failures and drops.
 *
 * Runs on the bridge's own thread ("Tarnwell/Bridge"); it must not call
 * vrel_MqttBridge_stop. The text never holds credentials.
 *
 * @param userData the configuration's `statusUserData`
 * @param event what happened
 * @param text what happened, for people; valid only during the call
 */
typedef void (*vrel_MqttBridge_StatusCallback)(void* userData, vrel_MqttBridge_Event event, const char* text);

/**
 * @brief The configuration of one bridge.
 *
 * Fill it with vrel_MqttBridge_defaultConfig first, then set what differs:
 * `size` tells the library which version of the structure the caller has,
 * so that fields can be added later. Every string is copied by
 * vrel_MqttBridge_start. docs/bridge.md has the whole table.
 */
typedef struct vrel_MqttBridge_Config {
    uint32_t size; /**< sizeof(vrel_MqttBridge_Config), set by vrel_MqttBridge_defaultConfig */

    const char* url;                   /**< the MQTT broker: mqtt://host[:port] (1883) or mqtts://host[:port] (8883) */
    const char* topicNamespace;        /**< P: non-empty, no "+" or "#", not starting with "$" */
    const char* const* exportPrefixes; /**< local topics (and all below them) carried out */
    size_t exportPrefixCount;          /**< the number of export prefixes */
    const char* const* importPrefixes; /**< topics below P brought in */
    size_t importPrefixCount;          /**< the number of import prefixes */

    const char* clientIdStem; /**< client id = stem "-" random UUID; default "tarnwell-bridge" */
    const char* username;     /**< null: none. Never logged. */
    const char* password;     /**< null: none. Never logged, never in an error text. */

    /* TLS (mqtts): the CA file that signs the broker's certificate (null: the
       system's CAs), and an optional client certificate with its key. The
       broker's certificate and host name are verified unless
       `tlsSkipVerification` is set, which only a test set-up should do. */
    const char* tlsCaFile;   /**< the CA file that signs the broker's certificate; null: the system's CAs */
    const char* tlsCertFile; /**< a client certificate (needs tlsCaFile); null: none */
    const char* tlsKeyFile;  /**< the client certificate's key; null: none */
    int tlsSkipVerification; /**< 1: do not verify the broker's certificate and host name (tests only) */

    int qos;                               /**< 0 (default) or 1 */
    uint32_t queueMaxMessages;             /**< export queue bound; default 10000 */
    uint64_t queueMaxBytes;                /**< default 16 MiB */
    vrel_MqttBridge_DropPolicy dropPolicy; /**< default vrel_MqttBridge_DropNewest */
    uint32_t maxIncomingBytes;             /**< larger incoming messages are dropped; default 1 MiB */
    uint32_t importMaxPending;             /**< imports not yet delivered locally; default 10000 */
    uint32_t maxTopicLevels;               /**< the MQTT broker's level limit; default 200 */
    uint32_t reconnectMinMs;               /**< backoff bounds; defaults 250 and 30000 */
    uint32_t reconnectMaxMs;               /**< see reconnectMinMs */
    uint32_t keepAliveSeconds;             /**< from 5 to 65535; default 30 */

    vrel_MqttBridge_StatusCallback statusCallback; /**< null: none */
    void* statusUserData;                          /**< handed to every call of statusCallback */

    /* Fields added in 1.0. A caller whose `size` ends before one of them
       (it was built with the first layout) gets its default. */

    /** How long the MQTT broker keeps the bridge's session (its
        subscriptions and the QoS 1 messages for it) while the bridge is
        disconnected, in seconds; 0 ends the session with the connection.
        Default 600. */
    uint32_t sessionExpirySeconds;
    /** A fixed client id, so that a restarted process resumes its session;
        null (default): `clientIdStem` "-" a random UUID. At most 64 bytes of
        printable UTF-8. A broker allows one connection per id: one bridge
        per id. */
    const char* clientId;
    /** The passphrase of an encrypted `tlsKeyFile`; null (default): none,
        and an encrypted key is refused at start. Never logged, never in a
        status or error text. The bridge never asks on a terminal. */
    const char* tlsKeyPassword;
    /** More broker urls (the other nodes of a clustered broker, or a
        standby), with the same scheme as `url`: after a failed attempt the
        bridge tries the next, in turn, with the backoff between attempts;
        after a lost connection it tries the same broker first. The counters
        and status texts say which one is in use. Null/0 (default): `url`
        only. At most 15. */
    const char* const* alternateUrls;
    size_t alternateUrlCount; /**< entries of `alternateUrls` */
} vrel_MqttBridge_Config;

/**
 * @brief The bridge's counters, read with vrel_MqttBridge_readCounters.
 *
 * Set `size` to sizeof(vrel_MqttBridge_Counters) before the call: the size
 * of the first layout (up to `queued`, 120 bytes) or of this one; any other
 * is refused.
 */
typedef struct vrel_MqttBridge_Counters {
    /** The caller's sizeof(vrel_MqttBridge_Counters), set before the call. */
    uint32_t size;
    uint32_t connected;           /**< 1 while connected and subscribed */
    uint64_t exported;            /**< handed to MQTT: written (QoS 0) or acknowledged (QoS 1) */
    uint64_t imported;            /**< published into the local broker */
    uint64_t droppedQueueFull;    /**< export queue full while connected */
    uint64_t droppedDisconnected; /**< export queue full while disconnected, or QoS 0 unsent at a disconnect */
    uint64_t droppedAtStop;       /**< still queued when stop's drain ran out of time */
    uint64_t droppedIncoming;     /**< incoming too large, too many imports pending locally, or after stop began */
    uint64_t unmappableOut;       /**< local topics MQTT cannot carry, or messages the client library refused */
    uint64_t unmappableIn;        /**< MQTT topics outside the import prefixes, or malformed payloads */
    uint64_t refusedByBroker;     /**< QoS 1 publishes the MQTT broker acknowledged with a failure */
    uint64_t echoesSuppressed;    /**< imports of any bridge of this process seen on the way out, not exported */
    uint64_t connects;            /**< connections established */
    uint64_t reconnects;          /**< of those, after the first */
    uint64_t connectFailures;     /**< attempts that failed (TCP, TLS, refused by the broker) */
    uint64_t queued;              /**< in the export queue now */
    /* Fields added in 1.0; a caller with the first layout does not get them. */
    uint64_t ownTrafficIgnored; /**< sent by another bridge of this process, come back from MQTT, not imported */
    uint32_t brokerInUse;       /**< which broker url is in use or tried next, from 1 */
    uint32_t brokerCount;       /**< how many broker urls are configured */
} vrel_MqttBridge_Counters;

/** @brief A running bridge, made by vrel_MqttBridge_start and freed by vrel_MqttBridge_stop. */
typedef struct vrel_MqttBridge vrel_MqttBridge;

/**
 * @brief Fills a configuration with the defaults and its size.
 *
 * Call it first, then set what differs. Any thread; needs no broker.
 *
 * @param config the structure to fill
 */
VREL_MQTTBRIDGE_API void vrel_MqttBridge_defaultConfig(vrel_MqttBridge_Config* config);

/**
 * @brief Starts a bridge for the current local broker.
 *
 * It connects (and reconnects) in the background: the MQTT broker need not
 * be reachable. Call it after vrel_MessageBroker_init, never from a local
 * subscriber callback.
 *
 * @code
 * const char* const exports[] = {"readings"};
 * vrel_MqttBridge_Config config;
 * vrel_MqttBridge* bridge = NULL;
 * char error[256];
 * vrel_MqttBridge_defaultConfig(&config);
 * config.url = "mqtt://127.0.0.1:1883";
 * config.topicNamespace = "plant";
 * config.exportPrefixes = exports;
 * config.exportPrefixCount = 1;
 * if (vrel_MqttBridge_start(&config, &bridge, error, sizeof error) != vrel_MqttBridge_Ret_Success)
 *     fprintf(stderr, "%s\n", error);
 * @endcode
 *
 * @param config the configuration; its strings are copied
 * @param bridge receives the bridge
 * @param error receives a text saying why, when the call does not succeed; may be null
 * @param errorSize the size of `error` in bytes
 * @return vrel_MqttBridge_Ret_Success; vrel_MqttBridge_Ret_Refused for an invalid
 *         configuration (the text names the field); vrel_MqttBridge_Ret_Failure
 *         when it cannot start. Nothing is left running then.
 */
VREL_MQTTBRIDGE_API vrel_MqttBridge_Ret vrel_MqttBridge_start(const vrel_MqttBridge_Config* config,
                                                              vrel_MqttBridge** bridge, char* error, size_t errorSize);

/**
 * @brief Stops and frees a bridge.
 *
 * No export callback runs once it returns; it sends what is queued for up to
 * `drainTimeoutMs`, disconnects cleanly and counts what it could not send.
 * Call it before vrel_MessageBroker_terminate, never from a local subscriber
 * callback or the status callback.
 *
 * @param bridge the bridge; freed when the call succeeds
 * @param drainTimeoutMs how long to go on sending what is queued
 * @param finalCounters receives the last counters; may be null
 * @return vrel_MqttBridge_Ret_Success; vrel_MqttBridge_Ret_Refused, doing nothing,
 *         from inside a local callback or the status callback.
 */
VREL_MQTTBRIDGE_API vrel_MqttBridge_Ret vrel_MqttBridge_stop(vrel_MqttBridge* bridge, uint32_t drainTimeoutMs,
                                                             vrel_MqttBridge_Counters* finalCounters);

/**
 * @brief Copies a bridge's counters.
 *
 * Any thread, at any time between start and stop.
 *
 * @param bridge the bridge
 * @param counters receives the counters; set its `size` first
 * @return vrel_MqttBridge_Ret_Success; vrel_MqttBridge_Ret_Refused for a null
 *         argument or a `size` that is not a known layout's (see
 *         vrel_MqttBridge_Counters).
 */
VREL_MQTTBRIDGE_API vrel_MqttBridge_Ret vrel_MqttBridge_readCounters(const vrel_MqttBridge* bridge,
                                                                     vrel_MqttBridge_Counters* counters);

/**
 * @brief The bridge library's version at run time, for a host that must know which
 * library it was loaded with (TARNWELL_MQTT_BRIDGE_VERSION is the version of
 * the header it was compiled with).
 *
 * Threading: any thread, at any time; needs no broker and no bridge.
 *
 * @return major * 1000000 + minor * 1000 + patch; never fails.
 */
VREL_MQTTBRIDGE_API uint32_t vrel_MqttBridge_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TARNWELL_MQTT_BRIDGE_H */
