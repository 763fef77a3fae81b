/**
 * @file TarnwellNatsBridge.h
 * TarnwellNatsBridge: carries chosen topics of the local TarnwellMessageBroker
 * to a NATS cluster, and chosen NATS subjects into the local broker, so that
 * processes on several machines, each with its own local broker, share one
 * topic tree across the nodes of a clustered engine.
 *
 * Under the subject namespace N, each "/" level of a local topic is one
 * subject token: "a/b" is "N.a.b"; an empty level is "_" and every byte
 * outside [A-Za-z0-9-] is "_XX" (upper-case hex), so every topic has one
 * subject and back. A message's two strings travel as one payload: data1,
 * one zero byte, data2. docs/nats-bridge.md has the whole contract: the two
 * modes and what each guarantees, mapping, loops, configuration, counters.
 *
 * Threading rules for the host:
 *   - Start a bridge after vrel_MessageBroker_init and stop it before
 *     vrel_MessageBroker_terminate (or an init that replaces the broker).
 *   - vrel_NatsBridge_start and vrel_NatsBridge_stop must not be called from
 *     a subscriber callback of the local broker; stop refuses it.
 *   - vrel_NatsBridge_readCounters may be called from any thread between
 *     start and stop.
 *   - A child of fork inherits a copy of each bridge that does not run
 *     (its threads stay in the parent, its connection is the parent's):
 *     stop and readCounters refuse it there, leaving the parent's
 *     connection alone. A child that needs a bridge execs a program that
 *     starts one.
 *   - The status callback runs on a thread of the bridge or of libnats (or
 *     on the thread in vrel_NatsBridge_stop, for the Stopped event); it must
 *     return quickly. vrel_NatsBridge_stop refuses to run inside it.
 */
#ifndef TARNWELL_NATS_BRIDGE_H
#define TARNWELL_NATS_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

/** @name Compile-time version of the NATS bridge library
 *  @{ */
#define TARNWELL_NATS_BRIDGE_VERSION_MAJOR 1 /**< Incompatible changes raise it. */
#define TARNWELL_NATS_BRIDGE_VERSION_MINOR 0 /**< Compatible additions raise it. */
#define TARNWELL_NATS_BRIDGE_VERSION_PATCH 0 /**< Fixes raise it. */
/** The three numbers in one: major * 1000000 + minor * 1000 + patch. */
#define TARNWELL_NATS_BRIDGE_VERSION                                                            \
    (TARNWELL_NATS_BRIDGE_VERSION_MAJOR * 1000000 + TARNWELL_NATS_BRIDGE_VERSION_MINOR * 1000 + \
     TARNWELL_NATS_BRIDGE_VERSION_PATCH)
/** @} */

#if defined(__GNUC__)
#define VREL_NATSBRIDGE_API __attribute__((visibility("default")))
#else
#define VREL_NATSBRIDGE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** What the functions return. */
typedef enum vrel_NatsBridge_Ret {
    vrel_NatsBridge_Ret_Success = 0, /**< done */
    vrel_NatsBridge_Ret_Refused = 1, /**< refused before anything was attempted (the text says why) */
    vrel_NatsBridge_Ret_Failure = 2  /**< attempted and failed: no memory, a thread, libnats's set-up */
} vrel_NatsBridge_Ret;

/** How messages travel. */
typedef enum vrel_NatsBridge_Mode {
    /** Core NATS: at most once. Lost while a connection is down (from the
        failure until it is noticed and a node is reached again). */
    vrel_NatsBridge_Core = 0,
    /** JetStream: at least once through a replicated stream, duplicates
        removed at the receiver within its window of seen ids. */
    vrel_NatsBridge_JetStream = 1
} vrel_NatsBridge_Mode;

/** What happens to a message exported while the export queue is full. */
typedef enum vrel_NatsBridge_DropPolicy {
    vrel_NatsBridge_DropNewest = 0, /**< the new message is dropped */
    vrel_NatsBridge_DropOldest = 1  /**< the oldest queued message makes room */
} vrel_NatsBridge_DropPolicy;

/** Events handed to the status callback, with a text made for people. */
typedef enum vrel_NatsBridge_Event {
    vrel_NatsBridge_Connected =
        0, /**< connected to the node in the text; in JetStream mode also once the stream and consumer are ready */
    vrel_NatsBridge_Disconnected = 1, /**< the connection was lost; libnats reconnects */
    vrel_NatsBridge_Reconnected = 2,  /**< connected again, to the node in the text */
    vrel_NatsBridge_Closed = 3,       /**< closed for good by the server or libnats (the text says why) */
    vrel_NatsBridge_Stopped = 4,      /**< the bridge has stopped */
    vrel_NatsBridge_NotReady =
        5, /**< JetStream cannot answer yet: an election, the stream's set-up (the text says why) */
    vrel_NatsBridge_StreamRefused =
        6 /**< JetStream: the stream refused publishes (its limits), not sent again; at most once a second */
} vrel_NatsBridge_Event;

/**
 * The status callback.
 * @param userData the configuration's statusUserData
 * @param event what happened
 * @param text a description for people, valid during the call
 */
typedef void (*vrel_NatsBridge_StatusCallback)(void* userData, vrel_NatsBridge_Event event, const char* text);

/** The configuration. Fill it with vrel_NatsBridge_defaultConfig first, then
    set what differs. Every string is copied by vrel_NatsBridge_start. */
typedef struct vrel_NatsBridge_Config {
    uint32_t size;                     /**< sizeof(vrel_NatsBridge_Config), set by vrel_NatsBridge_defaultConfig */
    const char* const* urls;           /**< every node, one per entry: "nats://[user:password@]host:port" (port 1 to
                                          65535); the first is preferred */
    size_t urlCount;                   /**< entries of `urls`, 1 to 32 */
    int mode;                          /**< a vrel_NatsBridge_Mode; default vrel_NatsBridge_Core */
    const char* subjectNamespace;      /**< N: dot-separated tokens of [A-Za-z0-9_-]; default "tarnwell" */
    const char* const* exportPrefixes; /**< local topics (and all below them) carried out */
    size_t exportPrefixCount;          /**< entries of `exportPrefixes` */
    const char* const* importPrefixes; /**< topics (and all below them) brought in */
    size_t importPrefixCount;          /**< entries of `importPrefixes` */
    const char* clientName;            /**< shown by the servers' monitoring, printable ASCII but '"' and '\\'; default
                                          "tarnwell-bridge" */
    uint32_t maxSubjectBytes; /**< longer subjects are unmappable; default 3840 (the servers' 4096-byte control line) */
    uint32_t queueMaxMessages;           /**< export queue bound; default 10000 */
    uint64_t queueMaxBytes;              /**< default 16 MiB */
    int dropPolicy;                      /**< a vrel_NatsBridge_DropPolicy; default vrel_NatsBridge_DropNewest */
    uint32_t maxIncomingBytes;           /**< larger incoming messages are dropped; default 1 MiB */
    uint32_t importMaxPending;           /**< imports not yet delivered locally; default 10000 */
    uint32_t pingIntervalMs;             /**< client pings; a silent node is left after about 3 of them; default 1000 */
    uint32_t reconnectWaitMs;            /**< between attempts at one node; default 100 */
    uint32_t reconnectBufferBytes;       /**< core publishes kept while reconnecting; default 8 MiB */
    uint32_t pendingMessages;            /**< per subscription in libnats; beyond it drops are counted; default 65536 */
    int sendAsap;                        /**< 1 (default): publishes written at once, not batched by a flusher */
    const char* streamName;              /**< JetStream: the stream (printable ASCII, none of . * > / " \\ or
                                            space, 1 to 64 bytes); default "TARNWELL" */
    uint32_t streamReplicas;             /**< JetStream: 1 to 5; default 3 */
    uint32_t duplicateWindowSeconds;     /**< JetStream: the stream's window for message ids; default 120 */
    const char* durableName;             /**< JetStream: consumer kept at stop (as streamName); null: a random one,
                                            removed at stop */
    uint32_t ackWaitMs;                  /**< JetStream: redelivery after this without an ack; default 5000 */
    uint32_t resendCapacity;             /**< JetStream: failed publishes kept to send again; default 65536 */
    uint32_t forgetConsumerAfterSeconds; /**< JetStream: idle consumers removed after it; 0: never; default 86400 */
    vrel_NatsBridge_StatusCallback statusCallback; /**< null: none */
    void* statusUserData;                          /**< passed to statusCallback */
} vrel_NatsBridge_Config;

/** Counters, read with vrel_NatsBridge_readCounters. Set `size` to
    sizeof(vrel_NatsBridge_Counters) before the call. */
typedef struct vrel_NatsBridge_Counters {
    uint32_t size;                /**< sizeof(vrel_NatsBridge_Counters) */
    uint32_t connected;           /**< 1 while connected */
    uint64_t exported;            /**< handed to libnats (core) or stored by the stream (JetStream) */
    uint64_t imported;            /**< published into the local broker */
    uint64_t droppedQueueFull;    /**< export queue full */
    uint64_t droppedDisconnected; /**< core: refused while reconnecting (reconnect buffer full); JetStream: re-send
                                     buffer full */
    uint64_t droppedAtStop;       /**< still queued or unacknowledged when stop's drain ran out of time */
    uint64_t droppedIncoming;     /**< incoming too large, or too many imports pending locally */
    uint64_t slowConsumerDrops;   /**< dropped by libnats at a subscription's pending limit */
    uint64_t unmappableOut; /**< local topics whose subject is too long, or payloads over the servers' max_payload */
    uint64_t unmappableIn;  /**< subjects that are not a canonical image of a topic, or payloads with two zero bytes */
    uint64_t echoesSuppressed;  /**< imports of any bridge of this process seen on the way out, not exported */
    uint64_t ownTrafficIgnored; /**< sent from this process, come back, not imported */
    uint64_t disconnects;       /**< connections lost */
    uint64_t reconnects;        /**< connections made again */
    uint64_t resent;            /**< JetStream: publishes sent again */
    uint64_t duplicatesDropped; /**< JetStream: redeliveries of what was imported already */
    uint64_t queued;            /**< in the export queue now */
    uint64_t refusedByStream;   /**< JetStream: refused by the stream (its limits), not sent again */
    uint64_t beyondSeenWindow;  /**< JetStream: ids too old for the seen window, handed over (perhaps again) */
    uint64_t lostInStream;      /**< JetStream: removed by the stream (its limits, age) before this bridge got them */
} vrel_NatsBridge_Counters;

/** A running bridge. */
typedef struct vrel_NatsBridge vrel_NatsBridge;

/**
 * Fills `config` with the defaults and its size.
 * @param config the structure to fill; null is ignored
 */
VREL_NATSBRIDGE_API void vrel_NatsBridge_defaultConfig(vrel_NatsBridge_Config* config);

/**
 * Starts a bridge for the current local broker. It connects (and
 * reconnects) in the background: no node need be reachable at start.
 * @param config the configuration (see vrel_NatsBridge_Config)
 * @param bridge receives the bridge
 * @param error receives a text when the start fails; may be null
 * @param errorSize the bytes of `error`
 * @return vrel_NatsBridge_Ret_Success; vrel_NatsBridge_Ret_Refused for an
 *         invalid configuration or situation; vrel_NatsBridge_Ret_Failure
 *         when it cannot start. Nothing is left running unless it succeeded.
 */
VREL_NATSBRIDGE_API vrel_NatsBridge_Ret vrel_NatsBridge_start(const vrel_NatsBridge_Config* config,
                                                              vrel_NatsBridge** bridge, char* error, size_t errorSize);

/**
 * Stops and frees the bridge: no export callback runs once it returns. It
 * sends what is queued (and, in JetStream mode, waits for the stream's
 * acknowledgements) for up to `drainTimeoutMs`, and counts what it could not.
 * @param bridge the bridge
 * @param drainTimeoutMs the longest the drain may take
 * @param finalCounters receives the last counters (its `size` set); may be null
 * @return vrel_NatsBridge_Ret_Success; vrel_NatsBridge_Ret_Refused, doing
 *         nothing, for a null bridge, from inside a local callback, from
 *         inside a status callback (of any bridge) or in a child of fork
 */
VREL_NATSBRIDGE_API vrel_NatsBridge_Ret vrel_NatsBridge_stop(vrel_NatsBridge* bridge, uint32_t drainTimeoutMs,
                                                             vrel_NatsBridge_Counters* finalCounters);

/**
 * Copies the counters.
 * @param bridge the bridge
 * @param counters receives them; its `size` must be a known layout's
 * @return vrel_NatsBridge_Ret_Success, or vrel_NatsBridge_Ret_Refused for a
 *         null argument, an unknown size or in a child of fork
 */
VREL_NATSBRIDGE_API vrel_NatsBridge_Ret vrel_NatsBridge_readCounters(const vrel_NatsBridge* bridge,
                                                                     vrel_NatsBridge_Counters* counters);

/**
 * The library's version at run time.
 * @return major * 1000000 + minor * 1000 + patch
 */
VREL_NATSBRIDGE_API uint32_t vrel_NatsBridge_version(void);

#ifdef __cplusplus
}
#endif

#endif /* TARNWELL_NATS_BRIDGE_H */
