// The bridge's C functions. Each forwards to Bridge and turns every
// exception into a result code and a text; nothing else leaves the library.
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

#include "Bridge.h"
#include "Counters.h"
#include "Settings.h"
#include "SharedParts.h"
#include "TarnwellMqttBridge.h"

using vrel::MqttBridge::Bridge;

// Completes the handle type that C callers only hold by pointer. The Bridge is a direct member, so
// deleting the handle runs its destructor.
struct vrel_MqttBridge {
    explicit vrel_MqttBridge(vrel::MqttBridge::Settings settings) : bridge(std::move(settings)) {}
    Bridge bridge;
};

namespace {

// Hands the code back so that callers can report and return in one statement. A text longer than
// the buffer is cut to errorSize - 1 characters and still ends in NUL.
vrel_MqttBridge_Ret fail(vrel_MqttBridge_Ret code, const char* text, char* error, size_t errorSize) noexcept {
    if (error != nullptr && errorSize > 0) std::snprintf(error, errorSize, "%s", text);
    return code;
}

}  // namespace

extern "C" {

void vrel_MqttBridge_defaultConfig(vrel_MqttBridge_Config* config) {
    if (config != nullptr) vrel::MqttBridge::fillDefaults(*config);
}

vrel_MqttBridge_Ret vrel_MqttBridge_start(const vrel_MqttBridge_Config* config, vrel_MqttBridge** bridge, char* error,
                                          size_t errorSize) {
    // Tested before the handle is cleared through this pointer; from then on every unsuccessful
    // return leaves the caller's handle null.
    if (bridge == nullptr) return fail(vrel_MqttBridge_Ret_Refused, "no place for the bridge (null)", error, errorSize);
    *bridge = nullptr;
    if (config == nullptr) return fail(vrel_MqttBridge_Ret_Refused, "no configuration (null)", error, errorSize);
    try {
        vrel::MqttBridge::Settings settings;
        // Refusals found while reading the configuration come back as text; those met while Bridge
        // is being built arrive as a Refusal exception below.
        if (const auto refusal = vrel::MqttBridge::readSettings(*config, settings)) {
            return fail(vrel_MqttBridge_Ret_Refused, refusal->c_str(), error, errorSize);
        }
        *bridge = std::make_unique<vrel_MqttBridge>(std::move(settings)).release();
        // Empties the caller's buffer, so no text from an earlier call remains after a success.
        fail(vrel_MqttBridge_Ret_Success, "", error, errorSize);
        return vrel_MqttBridge_Ret_Success;
    } catch (const vrel::MqttBridge::Refusal& refusal) {
        // Has its own handler so that a refused start is reported as Refused and not as Failure.
        return fail(vrel_MqttBridge_Ret_Refused, refusal.what(), error, errorSize);
    } catch (const std::exception& failure) {
        return fail(vrel_MqttBridge_Ret_Failure, failure.what(), error, errorSize);
    } catch (...) {
        return fail(vrel_MqttBridge_Ret_Failure, "unknown error", error, errorSize);
    }
}

// Success destroys the handle, which must not be used again; after Refused it is still valid and
// the bridge goes on running.
vrel_MqttBridge_Ret vrel_MqttBridge_stop(vrel_MqttBridge* bridge, uint32_t drainTimeoutMs,
                                         vrel_MqttBridge_Counters* finalCounters) {
    if (bridge == nullptr) return vrel_MqttBridge_Ret_Refused;
    // Checked before stopping, so that a wrong size costs the caller nothing: 120, the first
    // layout, passes, while 0 from a merely zeroed structure is refused.
    if (finalCounters != nullptr && !vrel::MqttBridge::isKnownCountersSize(finalCounters->size)) {
        return vrel_MqttBridge_Ret_Refused;
    }
    const vrel_MqttBridge_Ret result = bridge->bridge.stop(std::chrono::milliseconds(drainTimeoutMs), finalCounters);
    // The temporary owner deletes the handle at the end of this statement. Bridge's destructor
    // then calls stop again, which returns at once because stopped is set.
    if (result == vrel_MqttBridge_Ret_Success) std::unique_ptr<vrel_MqttBridge>{bridge};
    return result;
}

vrel_MqttBridge_Ret vrel_MqttBridge_readCounters(const vrel_MqttBridge* bridge, vrel_MqttBridge_Counters* counters) {
    if (bridge == nullptr || counters == nullptr || !vrel::MqttBridge::isKnownCountersSize(counters->size)) {
        return vrel_MqttBridge_Ret_Refused;
    }
    bridge->bridge.readCounters(*counters);
    return vrel_MqttBridge_Ret_Success;
}

uint32_t vrel_MqttBridge_version(void) { return TARNWELL_MQTT_BRIDGE_VERSION; }

}  // extern "C"
