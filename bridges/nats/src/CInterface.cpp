// The NATS bridge's C functions. Each forwards to Bridge and turns every
// exception into a result code and a text; nothing else leaves the library.
#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

#include "NatsBridge.h"
#include "NatsSettings.h"
#include "Refusal.h"
#include "TarnwellNatsBridge.h"
#include "VersionedLayout.h"

using vrel::NatsBridge::Bridge;

// The handle C callers hold. The Bridge is a member by value, so creating the handle constructs
// the bridge and deleting the handle destroys it.
struct vrel_NatsBridge {
    explicit vrel_NatsBridge(vrel::NatsBridge::Settings settings) : bridge(std::move(settings)) {}
    Bridge bridge;
};

namespace {

// The counters' layouts the library knows: the first ended before
// refusedByStream, beyondSeenWindow and lostInStream.
bool knownCountersSize(std::uint32_t size) noexcept {
    // The offset of refusedByStream is the first layout's size, so that field has to keep its
    // place; another layout needs its own entry here.
    return vrel::Bridges::isKnownSize(
        size, {offsetof(vrel_NatsBridge_Counters, refusedByStream), sizeof(vrel_NatsBridge_Counters)});
}

// Hands the code back so that callers can report and return in one statement. A text too long is
// cut and still terminated: 511 characters at most in a 512-byte buffer.
vrel_NatsBridge_Ret fail(vrel_NatsBridge_Ret code, const char* text, char* error, size_t errorSize) noexcept {
    if (error != nullptr && errorSize > 0) std::snprintf(error, errorSize, "%s", text);
    return code;
}

}  // namespace

extern "C" {

void vrel_NatsBridge_defaultConfig(vrel_NatsBridge_Config* config) {
    if (config != nullptr) vrel::NatsBridge::fillDefaults(*config);
}

vrel_NatsBridge_Ret vrel_NatsBridge_start(const vrel_NatsBridge_Config* config, vrel_NatsBridge** bridge, char* error,
                                          size_t errorSize) {
    if (bridge == nullptr) return fail(vrel_NatsBridge_Ret_Refused, "no place for the bridge (null)", error, errorSize);
    *bridge = nullptr;
    // The caller's pointer is null by now, so every failure from here on leaves it null.
    if (config == nullptr) return fail(vrel_NatsBridge_Ret_Refused, "no configuration (null)", error, errorSize);
    try {
        vrel::NatsBridge::Settings settings;
        // Settings are read before a bridge is constructed, so a refused configuration starts
        // nothing.
        if (const auto refusal = vrel::NatsBridge::readSettings(*config, settings)) {
            return fail(vrel_NatsBridge_Ret_Refused, refusal->c_str(), error, errorSize);
        }
        *bridge = std::make_unique<vrel_NatsBridge>(std::move(settings)).release();
        // Empties the caller's buffer, which may still hold the text of an earlier attempt.
        fail(vrel_NatsBridge_Ret_Success, "", error, errorSize);
        return vrel_NatsBridge_Ret_Success;
    } catch (const vrel::Bridges::Refusal& refusal) {
        return fail(vrel_NatsBridge_Ret_Refused, refusal.what(), error, errorSize);
    } catch (const std::invalid_argument& refusal) {
        // Has to stand before the std::exception handler, which would also match and report a
        // failure instead of a refusal.
        return fail(vrel_NatsBridge_Ret_Refused, refusal.what(), error, errorSize);  // libnats refused a setting
    } catch (const std::exception& failure) {
        return fail(vrel_NatsBridge_Ret_Failure, failure.what(), error, errorSize);
    } catch (...) {
        return fail(vrel_NatsBridge_Ret_Failure, "unknown error", error, errorSize);
    }
}

vrel_NatsBridge_Ret vrel_NatsBridge_stop(vrel_NatsBridge* bridge, uint32_t drainTimeoutMs,
                                         vrel_NatsBridge_Counters* finalCounters) {
    if (bridge == nullptr) return vrel_NatsBridge_Ret_Refused;
    // Checked before anything is stopped: after this refusal the bridge still runs and the handle
    // stays valid.
    if (finalCounters != nullptr && !knownCountersSize(finalCounters->size)) return vrel_NatsBridge_Ret_Refused;
    const vrel_NatsBridge_Ret result = bridge->bridge.stop(std::chrono::milliseconds(drainTimeoutMs), finalCounters);
    // The temporary deletes the handle at the end of this statement. After any other result the
    // caller still owns it and may call again.
    if (result == vrel_NatsBridge_Ret_Success) std::unique_ptr<vrel_NatsBridge>{bridge};
    return result;
}

vrel_NatsBridge_Ret vrel_NatsBridge_readCounters(const vrel_NatsBridge* bridge, vrel_NatsBridge_Counters* counters) {
    // The null tests come first because the later ones dereference both pointers. The caller must
    // have set size beforehand.
    if (bridge == nullptr || counters == nullptr || !knownCountersSize(counters->size) ||
        bridge->bridge.inForkedChild()) {
        return vrel_NatsBridge_Ret_Refused;
    }
    bridge->bridge.readCounters(*counters);
    return vrel_NatsBridge_Ret_Success;
}

// Fixed when the library is built, so a caller can compare it with the macro in its own header.
uint32_t vrel_NatsBridge_version(void) { return TARNWELL_NATS_BRIDGE_VERSION; }

}  // extern "C"
