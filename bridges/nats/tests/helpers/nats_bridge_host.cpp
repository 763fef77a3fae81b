// A host process for the NATS bridge's end-to-end tests: its own local
// broker and one NATS bridge, driven line by line on standard input,
// answering on standard output.
//
//   nats_bridge_host --urls U1,U2,U3 --namespace N [--jetstream DURABLE]
//                    [--export E]... [--import I]... [--record T] [--pending N]
//                    [--stream NAME] [--forget SECONDS]
//
// A DURABLE of "-" leaves the consumer's name to the bridge (a random one).
//
// Commands: those of every host (helpers/HostLoop.h: publish, wait, dump,
// for the messages under T); "counters"; "events" lists the status events
// with their steady-clock time in ns; "connected MS" waits for a
// connection (and in JetStream mode for the stream and the consumer);
// "stop" stops the bridge (draining for 3 s), prints the last counters and
// ends.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TarnwellMessageBroker.hpp"
#include "TarnwellNatsBridge.hpp"
#include "helpers/HostLoop.h"

namespace {

using bridgetest::say;

using Clock = std::chrono::steady_clock;

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;  // "<ns> <event> <text>"
    bool connected = false;
    bool jetStreamReady = false;
};

void onStatus(void* userData, vrel_NatsBridge_Event event, const char* text) {
    auto& state = *static_cast<State*>(userData);
    const auto now = Clock::now().time_since_epoch().count();
    const std::lock_guard lock(state.mutex);
    state.events.push_back(std::to_string(now) + " " + std::to_string(static_cast<int>(event)) + " " + text);
    if (event == vrel_NatsBridge_Connected || event == vrel_NatsBridge_Reconnected) state.connected = true;
    if (event == vrel_NatsBridge_Connected && std::string(text).rfind("JetStream ready", 0) == 0) {
        state.jetStreamReady = true;
    }
    if (event == vrel_NatsBridge_Disconnected || event == vrel_NatsBridge_Closed) state.connected = false;
    state.changed.notify_all();
}

std::string countersLine(const vrel_NatsBridge_Counters& c) {
    std::ostringstream out;
    out << "COUNTERS connected=" << c.connected << " exported=" << c.exported << " imported=" << c.imported
        << " droppedQueueFull=" << c.droppedQueueFull << " droppedDisconnected=" << c.droppedDisconnected
        << " droppedAtStop=" << c.droppedAtStop << " droppedIncoming=" << c.droppedIncoming
        << " slowConsumerDrops=" << c.slowConsumerDrops << " unmappableOut=" << c.unmappableOut
        << " unmappableIn=" << c.unmappableIn << " echoesSuppressed=" << c.echoesSuppressed
        << " ownTrafficIgnored=" << c.ownTrafficIgnored << " disconnects=" << c.disconnects
        << " reconnects=" << c.reconnects << " resent=" << c.resent << " duplicatesDropped=" << c.duplicatesDropped
        << " queued=" << c.queued << " refusedByStream=" << c.refusedByStream
        << " beyondSeenWindow=" << c.beyondSeenWindow << " lostInStream=" << c.lostInStream;
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    State state;
    tarnwell::NatsBridgeConfig config;
    std::string record;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--urls") {
            std::istringstream list(value);
            for (std::string url; std::getline(list, url, ',');) config.urls.push_back(url);
        }
        if (flag == "--namespace") config.subjectNamespace = value;
        if (flag == "--jetstream") {
            config.jetStream = true;
            config.durableName = value == "-" ? "" : value;
        }
        if (flag == "--stream") config.streamName = value;
        if (flag == "--forget") config.forgetConsumerAfterSeconds = static_cast<std::uint32_t>(std::stoul(value));
        if (flag == "--export") config.exportPrefixes.push_back(value);
        if (flag == "--import") config.importPrefixes.push_back(value);
        if (flag == "--record") record = value;
    }
    config.statusCallback = &onStatus;
    config.statusUserData = &state;

    bridgetest::HostLoop loop("MESSAGE");
    loop.record(record);
    tarnwell::NatsBridge bridge(config);
    say("STARTED");

    loop.on("events", [&](std::istringstream&) {
        std::vector<std::string> all;
        {
            const std::lock_guard lock(state.mutex);
            all = state.events;
        }
        for (const std::string& e : all) say("EVENT " + e);
        say("END");
        return true;
    });
    loop.on("counters", [&](std::istringstream&) {
        say(countersLine(bridge.counters()));
        return true;
    });
    loop.on("connected", [&](std::istringstream& command) {
        int ms = 0;
        command >> ms;
        std::unique_lock lock(state.mutex);
        // In JetStream mode the consumer delivers what is stored after it
        // was made: until then this process would miss messages.
        const bool up = state.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            return state.connected && (!config.jetStream || state.jetStreamReady);
        });
        lock.unlock();
        say(up ? "CONNECTED" : "NOT CONNECTED");
        return true;
    });
    loop.on("stop", [&](std::istringstream&) {
        say("STOPPED " + countersLine(bridge.stop(3000)));
        return false;
    });
    loop.run();
    return 0;
}
