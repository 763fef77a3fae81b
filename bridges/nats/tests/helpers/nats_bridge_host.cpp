// A host process for the NATS bridge's end-to-end tests: its own local
// broker and one NATS bridge, driven line by line on standard input,
// answering on standard output.
//
//   nats_bridge_host --urls U1,U2,U3 --namespace N [--jetstream DURABLE]
//                    [--export E]... [--import I]... [--record T] [--pending N]
//
// Commands: "publish TOPIC COUNT PREFIX RATE" publishes COUNT messages whose
// data1 is PREFIX followed by 0, 1, ... (RATE a second, 0: at once);
// "wait COUNT MS" waits until COUNT messages under T were received; "dump"
// lists them; "counters"; "events" lists the status events with their
// steady-clock time in ns; "connected MS" waits for a connection (and in
// JetStream mode for the stream and the consumer); "stop"
// stops the bridge (draining for 3 s), prints the last counters and ends.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TarnwellMessageBroker.hpp"
#include "TarnwellNatsBridge.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> messages;  // "topic|data1|data2"
    std::vector<std::string> events;    // "<ns> <event> <text>"
    bool connected = false;
    bool jetStreamReady = false;
};

std::mutex outputMutex;

void say(const std::string& line) {
    const std::lock_guard lock(outputMutex);
    std::cout << line << std::endl;  // flushed: the test reads it as it comes
}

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
        << " queued=" << c.queued;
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
            config.durableName = value;
        }
        if (flag == "--export") config.exportPrefixes.push_back(value);
        if (flag == "--import") config.importPrefixes.push_back(value);
        if (flag == "--record") record = value;
    }
    config.statusCallback = &onStatus;
    config.statusUserData = &state;

    tarnwell::Session session;
    tarnwell::Subscriber recorder([&](std::string_view topic, std::string_view data1, std::string_view data2) {
        const std::lock_guard lock(state.mutex);
        state.messages.push_back(std::string(topic) + "|" + std::string(data1) + "|" + std::string(data2));
        state.changed.notify_all();
    });
    if (!record.empty()) recorder.subscribe(record);
    tarnwell::NatsBridge bridge(config);
    say("STARTED");

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream command(line);
        std::string verb;
        command >> verb;
        if (verb == "publish") {
            std::string topic;
            std::string prefix;
            int count = 0;
            int rate = 0;
            command >> topic >> count >> prefix >> rate;
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < count; ++i) {
                if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * i / rate));
                tarnwell::publish(topic, prefix + std::to_string(i), "x");
            }
            say("PUBLISHED " + std::to_string(count));
        } else if (verb == "wait") {
            std::size_t count = 0;
            int ms = 0;
            command >> count >> ms;
            std::unique_lock lock(state.mutex);
            state.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state.messages.size() >= count; });
            const std::size_t got = state.messages.size();
            lock.unlock();
            say("RECEIVED " + std::to_string(got));
        } else if (verb == "dump") {
            std::vector<std::string> all;
            {
                const std::lock_guard lock(state.mutex);
                all = state.messages;
            }
            for (const std::string& m : all) say("MESSAGE " + m);
            say("END");
        } else if (verb == "events") {
            std::vector<std::string> all;
            {
                const std::lock_guard lock(state.mutex);
                all = state.events;
            }
            for (const std::string& e : all) say("EVENT " + e);
            say("END");
        } else if (verb == "counters") {
            say(countersLine(bridge.counters()));
        } else if (verb == "connected") {
            int ms = 0;
            command >> ms;
            std::unique_lock lock(state.mutex);
            const bool up =
                state.changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state.connected; });
            lock.unlock();
            say(up ? "CONNECTED" : "NOT CONNECTED");
        } else if (verb == "stop") {
            say("STOPPED " + countersLine(bridge.stop(3000)));
            return 0;
        }
    }
    return 0;
}
