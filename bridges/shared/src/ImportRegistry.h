// What every bridge of one process shares, so that no message goes round
// however many bridges there are and however their prefixes overlap:
//
// - An origin id, a random UUID made once per process. Each bridge sends it
//   with every publish (an MQTT 5 user property, OriginProperty.h), and no
//   bridge of the process imports a message that carries it: that message
//   left this process's local broker already.
// - The imports of all bridges, recorded before they are published into the
//   local broker (EchoFilter.h). Recording and publishing are one step for
//   all bridges together, so the record's order is the local broker's. A
//   subscriber of the registry's own, made before any bridge's subscriber
//   and so called first for every message (the local broker calls a
//   message's subscribers in ascending id), subscribes to everything and
//   tells for each message whether it is an expected import. The bridges'
//   export callbacks, which run next for the same message on the same
//   thread, then export no import, whichever bridge brought it in.
// - The paths the bridges carry: two bridges to the same MQTT broker and
//   namespace whose export prefixes (or import prefixes) overlap would carry
//   a message twice, so the second is refused.
//
// Made by the first bridge to start and destroyed with the last to stop.
// It lives in the bridges' common library (CommonLibrary.h), so that a
// process has one registry and one origin id however many bridge libraries
// it loads: the bridges call its members and never touch its data, whose
// layout is the library's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "CommonLibrary.h"
#include "EchoFilter.h"
#include "TarnwellMessageBroker.h"

namespace vrel::Bridges {

class TMB_BRIDGE_COMMON_API ImportRegistry {
public:
    // A bridge's path between the local broker and an MQTT namespace.
    struct Path {
        std::string endpoint;  // scheme, host and port, as configured
        std::string topicNamespace;
        std::vector<std::string> exportPrefixes;
        std::vector<std::string> importPrefixes;
    };

    // The process's registry; made when none exists. Throws Refusal without
    // a local broker, std::runtime_error when its subscriber cannot be made.
    static std::shared_ptr<ImportRegistry> acquire();
    ~ImportRegistry();
    ImportRegistry(const ImportRegistry&) = delete;
    ImportRegistry& operator=(const ImportRegistry&) = delete;

    // The process's origin id (36 characters), the same for every registry.
    static const std::string& origin();

    // A starting bridge: throws Refusal when `path` would carry what another
    // running bridge carries already; else returns its owner id for
    // publish(), with bounds on its imports not yet delivered locally.
    EchoFilter::Owner join(const Path& path, std::size_t maxPending, std::size_t maxBytes);
    // A bridge that stopped.
    void leave(EchoFilter::Owner owner) noexcept;

    enum class Published { yes, tooFarBehind, failed };
    // Records an import and publishes it into the local broker, as one
    // step. Each view must be followed by a zero byte in memory.
    Published publish(EchoFilter::Owner owner, std::string_view topic, std::string_view data1, std::string_view data2);

    // On the local delivery thread, inside an export callback: whether the
    // message being delivered is an import of a bridge of this process.
    bool deliveringImport() const noexcept;

private:
    ImportRegistry() = default;
    // The registry's own local subscriber; the library's alone.
    [[gnu::visibility("hidden")]] static void observe(void* self, const char* topic, const char* data1,
                                                      const char* data2) noexcept;

    EchoFilter imports;
    // Imports recorded and not yet seen. Relaxed: it is raised before the
    // publish of the import it counts, and the local broker's queue orders
    // that publish before the delivery that reads it (release by the
    // publishing thread, acquire by the delivery thread), so a delivery of
    // an import never reads zero. Lowered by the delivery thread itself.
    std::atomic<std::size_t> expected{0};
    // Written by the registry's subscriber and read by the export callbacks
    // after it, all on the local delivery thread: no other thread touches it.
    bool currentIsImport = false;
    vrel_MessageBroker_Subscriber subscriber{};

    std::mutex publishMutex;  // makes recording and publishing one step; held for one publish
    std::mutex pathsMutex;    // guards `paths` and `nextOwner`
    std::vector<std::pair<EchoFilter::Owner, Path>> paths;
    EchoFilter::Owner nextOwner = 1;
};

}  // namespace vrel::Bridges
