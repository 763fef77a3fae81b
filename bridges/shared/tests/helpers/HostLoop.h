// What the bridges' host processes share: a local broker of their own, the
// messages received under one prefix, and the command loop that drives
// them line by line on standard input, answering on standard output.
//
// Commands every host knows: "publish TOPIC COUNT PREFIX [RATE]" publishes
// COUNT messages whose data1 is PREFIX followed by 0, 1, ... (RATE a
// second; none or 0: at once) and says "PUBLISHED COUNT"; "wait COUNT MS"
// waits until COUNT messages were received and says "RECEIVED n"; "dump"
// lists them ("<word> topic|data1|data2" each, then "END"). A host adds its
// own (counters, connected, stop, ...).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TarnwellMessageBroker.hpp"

namespace bridgetest {

// One line to the test, flushed: the test reads it as it comes. Any thread.
inline void say(const std::string& line) {
    static std::mutex outputMutex;  // guards std::cout: status callbacks may speak too
    const std::lock_guard lock(outputMutex);
    std::cout << line << std::endl;
}

class HostLoop {
public:
    // Reads the rest of a command's line; false ends the loop.
    using Verb = std::function<bool(std::istringstream& arguments)>;

    // `dumpWord` starts each line of "dump".
    explicit HostLoop(std::string dumpWord) : dumpWord(std::move(dumpWord)) {}

    // Records every message under `prefix` (none when empty); once per prefix.
    void record(const std::string& prefix) {
        if (!prefix.empty()) recorder.subscribe(prefix);
    }

    void on(const std::string& verb, Verb handle) { verbs[verb] = std::move(handle); }

    // How many messages were recorded so far.
    std::size_t received() {
        const std::lock_guard lock(mutex);
        return messages.size();
    }

    // Until the end of the input or a verb that ends it. Unknown verbs are
    // passed over.
    void run() {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream command(line);
            std::string verb;
            command >> verb;
            if (verb == "publish") {
                publish(command);
            } else if (verb == "wait") {
                waitFor(command);
            } else if (verb == "dump") {
                dump();
            } else if (const auto found = verbs.find(verb); found != verbs.end() && !found->second(command)) {
                return;
            }
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    void publish(std::istringstream& command) {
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
    }

    void waitFor(std::istringstream& command) {
        std::size_t count = 0;
        int ms = 0;
        command >> count >> ms;
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return messages.size() >= count; });
        const std::size_t got = messages.size();
        lock.unlock();
        say("RECEIVED " + std::to_string(got));
    }

    void dump() {
        std::vector<std::string> all;
        {
            const std::lock_guard lock(mutex);
            all = messages;
        }
        for (const std::string& message : all) say(dumpWord + " " + message);
        say("END");
    }

    const std::string dumpWord;
    std::map<std::string, Verb> verbs;
    std::mutex mutex;
    std::condition_variable changed;    // with mutex: a message was recorded
    std::vector<std::string> messages;  // guarded by mutex: "topic|data1|data2"
    tarnwell::Session session;          // before the recorder, which it outlives
    tarnwell::Subscriber recorder{[this](std::string_view topic, std::string_view data1, std::string_view data2) {
        const std::lock_guard lock(mutex);
        messages.push_back(std::string(topic) + "|" + std::string(data1) + "|" + std::string(data2));
        changed.notify_all();
    }};
};

}  // namespace bridgetest
