/*
 * Holds what the bridges of a process share and ties each import to its delivery. A bridge calls
 * acquire(), then join() for an owner id, publishes its imports with that id, and calls leave()
 * when it stops. publish() records an import in the echo filter and hands it to the local broker;
 * observe() later sees the same message on the delivery thread and sets the flag that
 * deliveringImport() returns to the export callbacks.
 */
#include "ImportRegistry.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "PrefixRules.h"
#include "Refusal.h"

namespace vrel::Bridges {
namespace {

// Guards `current`: the registry of the running bridges, if any.
std::mutex currentMutex;
// Weak, so that it does not keep the registry alive: the bridges' shared pointers do, and once the
// last is gone the next acquire() makes a new one.
std::weak_ptr<ImportRegistry> current;

std::string makeOrigin() {
    // 36 characters and the terminating zero.
    char uuid[37];
    if (vrel_MessageBroker_makeUUIDv4(uuid) != vrel_MessageBroker_Ret_Success) {
        throw std::runtime_error("no origin id: the UUID source failed");
    }
    return uuid;
}

}  // namespace

const std::string& ImportRegistry::origin() {
    // Never destroyed: a process that ends with a bridge running (exit() on
    // any thread, a return from main) runs the static destructors while the
    // bridges' threads and their clients' still send and compare with it.
    union Forever {
        explicit Forever(std::string made) : id(std::move(made)) {}
        ~Forever() {}  // leaves `id` alone
        const std::string id;
    };
    // Initialized once even when several threads arrive together. If makeOrigin() throws, the next
    // call tries again.
    static const Forever forever(makeOrigin());
    return forever.id;
}

std::shared_ptr<ImportRegistry> ImportRegistry::acquire() {
    static_cast<void>(origin());  // made now, while a failure can still refuse the start
    const std::lock_guard lock(currentMutex);
    if (std::shared_ptr<ImportRegistry> registry = current.lock()) return registry;
    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<ImportRegistry> registry(new ImportRegistry());
    const vrel_MessageBroker_Ret created =
        vrel_MessageBroker_createSubscriber(&registry->subscriber, &ImportRegistry::observe, registry.get());
    if (created == vrel_MessageBroker_Ret_Failure) {
        throw Refusal("no local broker: call vrel_MessageBroker_init before starting a bridge");
    }
    if (created != vrel_MessageBroker_Ret_Success) throw std::runtime_error("cannot create the local subscriber");
    // The empty prefix subscribes to every topic.
    if (vrel_MessageBroker_subscribe(&registry->subscriber, "") != vrel_MessageBroker_Ret_Success) {
        vrel_MessageBroker_destroySubscriber(&registry->subscriber);
        throw std::runtime_error("cannot subscribe the bridges' import observer");
    }
    // Set only once the subscriber works, so a failed start leaves nothing for a later acquire()
    // to find.
    current = registry;
    return registry;
}

ImportRegistry::~ImportRegistry() {
    // On a host thread this waits for the delivery in hand; the last
    // bridge's subscriber went before.
    vrel_MessageBroker_destroySubscriber(&subscriber);
}

EchoFilter::Owner ImportRegistry::join(const Path& path, std::size_t maxPending, std::size_t maxBytes) {
    const std::lock_guard lock(pathsMutex);
    for (const auto& [owner, other] : paths) {
        // Paths conflict only when endpoint and namespace are both equal, compared as plain
        // strings.
        if (other.endpoint != path.endpoint || other.topicNamespace != path.topicNamespace) continue;
        // Exports are held against exports and imports against imports, so one bridge may export a
        // prefix that another imports.
        for (const auto& [mine, theirs, what] : {std::tuple{&path.exportPrefixes, &other.exportPrefixes, "exports"},
                                                 std::tuple{&path.importPrefixes, &other.importPrefixes, "imports"}}) {
            if (const std::string* overlap = firstOverlap(*mine, *theirs)) {
                throw Refusal("another bridge of this process " + std::string(what) + " \"" + *overlap +
                              "\" (or a prefix over or under it) through " + path.endpoint + " and namespace \"" +
                              path.topicNamespace +
                              "\" already: every message under both would travel twice; give the bridges "
                              "prefixes apart, or let one bridge carry both");
            }
        }
    }
    // Ids are not reused, so imports still expected from a bridge that has left are not refunded
    // to the budget of a later one.
    const EchoFilter::Owner owner = nextOwner++;
    imports.addOwner(owner, maxPending, maxBytes);
    paths.emplace_back(owner, path);
    return owner;
}

void ImportRegistry::leave(EchoFilter::Owner owner) noexcept {
    imports.removeOwner(owner);
    const std::lock_guard lock(pathsMutex);
    std::erase_if(paths, [owner](const auto& entry) { return entry.first == owner; });
}

ImportRegistry::Published ImportRegistry::publish(EchoFilter::Owner owner, std::string_view topic,
                                                  std::string_view data1, std::string_view data2) {
    // Held across both steps: the order of the records must be the order of the publishes, and
    // forgetLast() must remove this import, not one another bridge has just added.
    const std::lock_guard lock(publishMutex);
    if (!imports.expect(topic, data1, data2, owner)) return Published::tooFarBehind;
    expected.fetch_add(1, std::memory_order_relaxed);
    if (vrel_MessageBroker_publish(topic.data(), data1.data(), data2.data()) != vrel_MessageBroker_Ret_Success) {
        imports.forgetLast();
        expected.fetch_sub(1, std::memory_order_relaxed);
        return Published::failed;
    }
    return Published::yes;
}

bool ImportRegistry::deliveringImport() const noexcept { return currentIsImport; }

void ImportRegistry::observe(void* self, const char* topic, const char* data1, const char* data2) noexcept {
    auto& registry = *static_cast<ImportRegistry*>(self);
    // Cleared first, so that the early return below cannot leave the previous message's answer
    // standing for this one.
    registry.currentIsImport = false;
    // With no import on its way, a host message skips the filter's lock and comparison.
    if (registry.expected.load(std::memory_order_relaxed) == 0) return;
    try {
        if (registry.imports.isEcho(topic, data1, data2)) {
            registry.currentIsImport = true;
            registry.expected.fetch_sub(1, std::memory_order_relaxed);
        }
    } catch (...) {
        // isEcho allocates nothing; nothing to do.
    }
}

}  // namespace vrel::Bridges
