// A host process that does one thing a real host may do with a running
// NATS bridge, then ends; the test reads its lines and its exit status.
//
//   nats_host_shapes SHAPE URL[,URL]... NAMESPACE [jetstream]
//
// Every shape starts the local broker and one core bridge exporting "s"
// and "q" and importing "s" under NAMESPACE, waits for the connection, publishes one
// message and waits for the test's echo of it ("s/echo"), then does SHAPE
// (see main). Lines: "CONNECTED", "ECHOED", "RESULT <where> <ret> <ms>" for
// each stop, and what a shape says. Exit status 0 unless said otherwise.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TarnwellMessageBroker.h"
#include "TarnwellNatsBridge.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This program's own state outlives exit()'s static destructors, since the
// shapes end the process while the bridge and the local broker still call.
std::string_view shape;
vrel_NatsBridge* bridge = nullptr;
struct Signals {
    std::mutex mutex;
    std::condition_variable changed;  // with mutex
};
union Forever {
    Forever() : signals() {}
    ~Forever() {}  // leaves `signals` alone
    Signals signals;
} forever;
std::mutex& mutex = forever.signals.mutex;
std::condition_variable& changed = forever.signals.changed;
bool connected = false;  // guarded by mutex
int received = 0;        // guarded by mutex: local messages under "s"
int echoes = 0;          // guarded by mutex: of them, the test's echoes ("s/echo") of what went out
std::atomic<bool> exitOnNextMessage{false};

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::atomic<bool> stoppedFromStatus{false};

void timedStop(const char* what) {
    const auto start = Clock::now();
    const vrel_NatsBridge_Ret result = vrel_NatsBridge_stop(bridge, 0, nullptr);
    if (result == vrel_NatsBridge_Ret_Success) bridge = nullptr;
    say(std::string("RESULT ") + what + " " + std::to_string(result) + " " + std::to_string(msSince(start)));
}

void onStatus(void*, vrel_NatsBridge_Event event, const char*) {
    if (event == vrel_NatsBridge_Reconnected) {
        // On libnats's connection thread (the test ended the first node).
        if (shape == "exit-in-status") std::exit(0);
        if (shape == "stop-in-status") {
            timedStop("status");
            stoppedFromStatus.store(true);
        }
    }
    if (event == vrel_NatsBridge_Connected || event == vrel_NatsBridge_Reconnected) {
        const std::lock_guard lock(mutex);
        connected = true;
        changed.notify_all();
    }
    if (event == vrel_NatsBridge_Stopped && shape == "stop-in-stopped") timedStop("stopped-event");
}

void onLocal(void*, const char* topic, const char*, const char*) {
    if (exitOnNextMessage.load()) std::exit(0);
    if (shape == "stop-in-subscriber") {
        // For the first two messages only: main stops the bridge once it has
        // seen them, and a stop on two threads at once is the host's race.
        std::unique_lock lock(mutex);
        const bool early = received < 2;
        lock.unlock();
        if (early) timedStop("subscriber");
    }
    const std::lock_guard lock(mutex);
    ++received;
    if (std::string_view(topic) == "s/echo") ++echoes;
    changed.notify_all();
}

bool waitFor(bool (*condition)(), std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, condition);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 2;
    shape = argv[1];
    std::vector<std::string> urlList;
    for (std::size_t from = 0;;) {
        const std::size_t comma = std::string_view(argv[2]).find(',', from);
        urlList.emplace_back(std::string_view(argv[2]).substr(from, comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    std::vector<const char*> urls;
    for (const std::string& url : urlList) urls.push_back(url.c_str());
    // "q" goes out only: no callback of this program runs for it, so while
    // exit() destroys this program's own statics only the bridge is busy.
    const char* prefixes[] = {"s", "q"};
    if (vrel_MessageBroker_init() != vrel_MessageBroker_Ret_Success) return 3;
    vrel_MessageBroker_Subscriber local{};
    vrel_MessageBroker_createSubscriber(&local, &onLocal, nullptr);
    vrel_MessageBroker_subscribe(&local, "s");
    vrel_NatsBridge_Config config;
    vrel_NatsBridge_defaultConfig(&config);
    config.urls = urls.data();
    config.urlCount = urls.size();
    config.subjectNamespace = argv[3];
    config.exportPrefixes = prefixes;
    config.exportPrefixCount = 2;
    config.importPrefixes = prefixes;
    config.importPrefixCount = 1;
    config.statusCallback = &onStatus;
    const bool jetStream = argc == 5 && std::string_view(argv[4]) == "jetstream";
    if (jetStream) {
        config.mode = vrel_NatsBridge_JetStream;
        config.streamName = "SHAPES";
    }
    char error[256] = "";
    if (vrel_NatsBridge_start(&config, &bridge, error, sizeof error) != vrel_NatsBridge_Ret_Success) {
        say(std::string("START FAILED ") + error);
        return 4;
    }
    if (!waitFor([] { return connected; }, 20s)) return 5;
    say("CONNECTED");
    vrel_MessageBroker_publish("s/one", "1", "");
    if (!waitFor([] { return echoes >= 1; }, 20s)) return 6;
    say("ECHOED");

    if (shape == "return") return 0;
    if (shape == "exit") std::exit(0);
    if (shape == "exit-in-subscriber") {
        exitOnNextMessage.store(true);
        vrel_MessageBroker_publish("s/two", "2", "");
        std::this_thread::sleep_for(20s);
        return 7;  // the exit did not come
    }
    if (shape == "exit-in-thread") {
        // The thread that ends the process is the one that published: the
        // rules of terminate hold at exit, so no other host thread may be
        // inside a call then (main was once, publishing, and ThreadSanitizer
        // saw the broker torn down under it). Its messages are still queued
        // and going out through the bridge as it ends.
        std::thread([] {
            for (int i = 0; i < 200000; ++i) vrel_MessageBroker_publish("q/many", "m", "");
            std::exit(0);
        }).detach();
        std::this_thread::sleep_for(20s);
        return 7;
    }
    if (shape == "terminate-core") {
        vrel_MessageBroker_terminate();
        timedStop("after-terminate");
        return 0;
    }
    if (shape == "reinit-core") {
        vrel_MessageBroker_terminate();
        vrel_MessageBroker_init();
        vrel_MessageBroker_publish("s/after", "a", "");
        std::this_thread::sleep_for(200ms);
        timedStop("after-reinit");
        vrel_MessageBroker_terminate();
        return 0;
    }
    if (shape.rfind("fork", 0) == 0) {
        // The child's copy of the bridge is not running: whatever the child
        // does with it must leave the parent's connection alone.
        const pid_t child = fork();
        if (child == 0) {
            vrel_MessageBroker_publish("s/child", "c", "");
            if (shape == "fork-stop") {
                timedStop("child");
                vrel_NatsBridge_Counters counters{};
                counters.size = sizeof counters;
                say("RESULT child-counters " + std::to_string(vrel_NatsBridge_readCounters(bridge, &counters)));
            }
            std::exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        say("CHILD " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
        // The parent's bridge still works both ways: one out, one back in
        // through the test's echo.
        vrel_MessageBroker_publish("s/parent", "p", "");
        const bool back = waitFor([] { return echoes >= 2; }, 20s);
        say(back ? "PARENT ECHOED" : "PARENT NOT ECHOED");
        timedStop("parent");
        vrel_MessageBroker_terminate();
        return 0;
    }
    if (shape == "stop-in-subscriber") {
        vrel_MessageBroker_publish("s/two", "2", "");
        waitFor([] { return received >= 2; }, 20s);
        if (bridge != nullptr) timedStop("main");
        vrel_MessageBroker_terminate();
        return 0;
    }
    if (shape == "exit-in-status") {
        std::this_thread::sleep_for(30s);
        return 7;
    }
    if (shape == "stop-in-status") {
        for (int i = 0; i < 3000 && !stoppedFromStatus.load(); ++i) std::this_thread::sleep_for(10ms);
        if (bridge != nullptr) timedStop("main");
        vrel_MessageBroker_terminate();
        return 0;
    }
    if (shape == "stop-in-stopped") {
        timedStop("main");
        vrel_MessageBroker_terminate();
        return 0;
    }
    return 2;
}
