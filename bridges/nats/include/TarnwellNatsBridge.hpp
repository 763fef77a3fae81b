/**
 * @file TarnwellNatsBridge.hpp
 * The C++ face of TarnwellNatsBridge.h, header-only: a bridge that stops
 * when it goes out of scope, its configuration with std::string and
 * std::vector, and its errors as exceptions.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TarnwellNatsBridge.h"

namespace tarnwell {

/** A NATS bridge's configuration, with the library's defaults. */
struct NatsBridgeConfig {
    std::vector<std::string> urls;             /**< every node; the first preferred */
    bool jetStream = false;                    /**< false: core NATS (at most once); true: JetStream */
    std::string subjectNamespace = "tarnwell"; /**< the subjects' first tokens */
    std::vector<std::string> exportPrefixes;   /**< local topics carried out */
    std::vector<std::string> importPrefixes;   /**< topics brought in */
    std::string streamName = "TARNWELL";       /**< JetStream: the stream */
    std::string durableName;                   /**< JetStream: this process's consumer; empty: a random one */
    std::uint32_t streamReplicas = 3;          /**< JetStream: the stream's replicas */
    std::uint32_t duplicateWindowSeconds = 0;  /**< JetStream: the stream's window for ids; 0: the library's default */
    std::uint32_t forgetConsumerAfterSeconds = 0; /**< JetStream: idle consumers removed; 0: the library's default */
    vrel_NatsBridge_StatusCallback statusCallback = nullptr; /**< null: none */
    void* statusUserData = nullptr;                          /**< passed to statusCallback */
};

/** The error of a bridge that did not start. */
class NatsBridgeError : public std::runtime_error {
public:
    /** @param result what start returned @param text its text */
    NatsBridgeError(vrel_NatsBridge_Ret result, const std::string& text) : std::runtime_error(text), code(result) {}
    /** @return what start returned */
    vrel_NatsBridge_Ret result() const noexcept { return code; }

private:
    vrel_NatsBridge_Ret code;
};

/** A running NATS bridge; stopped (with a one-second drain) when destroyed. */
class NatsBridge {
public:
    /** Starts it. @param config the configuration @throws NatsBridgeError */
    explicit NatsBridge(const NatsBridgeConfig& config) {
        vrel_NatsBridge_Config c;
        vrel_NatsBridge_defaultConfig(&c);
        std::vector<const char*> urls, exports, imports;
        for (const std::string& u : config.urls) urls.push_back(u.c_str());
        for (const std::string& p : config.exportPrefixes) exports.push_back(p.c_str());
        for (const std::string& p : config.importPrefixes) imports.push_back(p.c_str());
        c.urls = urls.data();
        c.urlCount = urls.size();
        c.mode = config.jetStream ? vrel_NatsBridge_JetStream : vrel_NatsBridge_Core;
        c.subjectNamespace = config.subjectNamespace.c_str();
        c.exportPrefixes = exports.data();
        c.exportPrefixCount = exports.size();
        c.importPrefixes = imports.data();
        c.importPrefixCount = imports.size();
        c.streamName = config.streamName.c_str();
        c.durableName = config.durableName.empty() ? nullptr : config.durableName.c_str();
        c.streamReplicas = config.streamReplicas;
        if (config.duplicateWindowSeconds != 0) c.duplicateWindowSeconds = config.duplicateWindowSeconds;
        if (config.forgetConsumerAfterSeconds != 0) c.forgetConsumerAfterSeconds = config.forgetConsumerAfterSeconds;
        c.statusCallback = config.statusCallback;
        c.statusUserData = config.statusUserData;
        char error[512] = "";
        const vrel_NatsBridge_Ret result = vrel_NatsBridge_start(&c, &bridge, error, sizeof error);
        if (result != vrel_NatsBridge_Ret_Success) throw NatsBridgeError(result, error);
    }
    ~NatsBridge() { stop(1000); }
    NatsBridge(const NatsBridge&) = delete;
    NatsBridge& operator=(const NatsBridge&) = delete;

    /** Stops it (see vrel_NatsBridge_stop); later calls do nothing.
        @param drainTimeoutMs the longest the drain may take
        @return the last counters (zero when stopped already) */
    vrel_NatsBridge_Counters stop(std::uint32_t drainTimeoutMs) noexcept {
        vrel_NatsBridge_Counters last{};
        last.size = sizeof last;
        if (bridge != nullptr && vrel_NatsBridge_stop(bridge, drainTimeoutMs, &last) == vrel_NatsBridge_Ret_Success) {
            bridge = nullptr;
        }
        return last;
    }

    /** @return the counters now */
    vrel_NatsBridge_Counters counters() const noexcept {
        vrel_NatsBridge_Counters now{};
        now.size = sizeof now;
        if (bridge != nullptr) vrel_NatsBridge_readCounters(bridge, &now);
        return now;
    }

private:
    vrel_NatsBridge* bridge = nullptr;
};

}  // namespace tarnwell
