/*
 * Runs a sender and a receiver as child processes and turns the lines they print into a throughput
 * and a median latency. The parent's side is runPair, which waits for READY from each, writes
 * "go", reads SENT and DONE, and then writes "stop"; the children answer through say,
 * waitForCommand, paced and Arrivals. Times taken in one process are subtracted from times taken
 * in the other, so nowNanoseconds has to read a clock both share. The cost of exporting is
 * measured apart from this, inside one process, by comparing two passes.
 */
#include "BridgeRun.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <thread>

#include "Harness.h"
#include "TarnwellMessageBroker.hpp"
#include "helpers/Process.h"

namespace tmbbench {

using namespace std::chrono_literals;

// The flush matters when standard output is a pipe: an unflushed line would sit in the buffer
// while the other side waits for it.
void say(const std::string& line) { std::cout << line << std::endl; }

// At end of input the line is empty and the call returns, so a child does not hang once its input
// is closed.
std::string waitForCommand() {
    std::string line;
    std::getline(std::cin, line);
    return line;
}

// The clock is read before the lock is taken, so waiting for the mutex does not add to the
// latency. A stamp that does not start with a number makes stoll throw.
void Arrivals::arrive(std::string_view stamp) {
    const std::int64_t now = nowNanoseconds();
    const std::lock_guard lock(mutex);
    ++count;
    last = now;
    latencies.push_back(static_cast<double>(now - std::stoll(std::string(stamp))));
    changed.notify_all();
}

// A timeout is not an error here: the line then carries the smaller count, and runPair fails on
// it. The 120 s are shorter than the parent's 150 s, so that count still gets through. The lock is
// held again after the wait, so no arrival disturbs the sorting.
void Arrivals::report(long expected) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 120s, [&] { return count >= expected; });
    std::sort(latencies.begin(), latencies.end());
    // Takes a value at a rounded-down rank, without interpolating: of 3000 latencies, p50 is index
    // 1499 (0.5 × 2999) and p99 is index 2969.
    const auto at = [&](double p) {
        return latencies.empty() ? 0.0
                                 : latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
    };
    say("DONE count=" + std::to_string(count) + " last=" + std::to_string(last) + " p50=" + std::to_string(at(0.5)) +
        " p99=" + std::to_string(at(0.99)));
}

// Each due time is counted from the start and not from the previous send, so a late send does not
// push back the rest. At 2000 a second, message 0 goes at once and message 3 after 1.5 ms.
void paced(long count, double rate, const std::function<void(long)>& send) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        if (rate > 0) {
            std::this_thread::sleep_until(
                start + std::chrono::nanoseconds(static_cast<long>(static_cast<double>(i) * 1e9 / rate)));
        }
        send(i);
    }
}

// Words without "=" are skipped: "DONE count=500 p50=1200" gives count 500 and p50 1200. A value
// that is not a number makes stod throw.
std::map<std::string, double> fields(const std::string& line) {
    std::istringstream in(line);
    std::map<std::string, double> out;
    for (std::string word; in >> word;) {
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos) out[word.substr(0, equals)] = std::stod(word.substr(equals + 1));
    }
    return out;
}

Pair runPair(const std::function<std::vector<std::string>(const std::string& role)>& args, const std::string& what,
             long count) {
    // The receiver is ready before the sender even starts, so no message is sent with nobody
    // listening.
    bridgetest::Process receiver(args("receiver"));
    if (!receiver.waitForLine("READY", 30s)) fail(what + " receiver not ready");
    bridgetest::Process sender(args("sender"));
    if (!sender.waitForLine("READY", 30s)) fail(what + " sender not ready");
    sender.writeLine("go");
    const auto sent = sender.waitForLine("SENT", 120s);
    const auto done = receiver.waitForLine("DONE", 150s);
    if (!sent || !done) fail(what + ": no answer");
    const auto s = fields(*sent);
    const auto d = fields(*done);
    // Extra arrivals fail the run as missing ones do, since either would falsify the rate.
    if (d.at("count") != static_cast<double>(count)) {
        fail(what + ": " + std::to_string(d.at("count")) + " of " + std::to_string(count) + " arrived");
    }
    sender.writeLine("stop");
    receiver.writeLine("stop");
    // 200,000 messages with 0.5 s from first send to last arrival give 400,000 a second.
    return {static_cast<double>(count) / ((d.at("last") - s.at("first")) / 1e9), d.at("p50")};
}

// Two passes publish the same messages, one without the bridge and one with it. The counting
// subscriber is there in both, so its own cost cancels out in the difference.
double exportCostNanoseconds(long messages, const std::function<std::shared_ptr<void>()>& start) {
    struct Probe {
        clockid_t clock{};
        // Written by the delivery thread; read by this one. Release/acquire:
        // haveClock publishes `clock`.
        std::atomic<long> count{0};
        std::atomic<bool> haveClock{false};
    };
    const auto deliveryCpu = [](Probe& probe) {
        timespec t{};
        clock_gettime(probe.clock, &t);
        return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
    };
    const auto measure = [&](bool withBridge) {
        tarnwell::Session session;
        Probe probe;
        // The clock id has to be fetched on the delivery thread itself, hence in the first
        // callback. A relaxed load is enough there, as that thread is also the one that sets the
        // flag.
        tarnwell::Subscriber counter([&](std::string_view, std::string_view, std::string_view) {
            if (!probe.haveClock.load(std::memory_order_relaxed)) {
                pthread_getcpuclockid(pthread_self(), &probe.clock);
                probe.haveClock.store(true, std::memory_order_release);
            }
            probe.count.fetch_add(1, std::memory_order_release);
        });
        counter.subscribe("bench");
        std::shared_ptr<void> bridge = withBridge ? start() : nullptr;
        // The warm-up message makes the delivery thread record its clock before measuring begins.
        // It counts as one, which is why the later wait is for `messages` + 1.
        tarnwell::publish("bench/x", "warm", "");
        while (!probe.haveClock.load(std::memory_order_acquire)) std::this_thread::sleep_for(1ms);
        while (probe.count.load(std::memory_order_acquire) < 1) std::this_thread::sleep_for(1ms);
        const double before = deliveryCpu(probe);
        for (long i = 0; i < messages; ++i) tarnwell::publish("bench/x", data1, data2);
        while (probe.count.load(std::memory_order_acquire) < messages + 1) std::this_thread::sleep_for(1ms);
        const double after = deliveryCpu(probe);
        // Dropped after the second clock reading, so taking the bridge down is not measured, and
        // before the session ends.
        bridge.reset();
        return (after - before) / static_cast<double>(messages);
    };
    const double without = measure(false);
    const double with = measure(true);
    return with - without;
}

void readFlags(int argc, char** argv, RunFlags& flags, const OwnFlag& own) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Moves the loop's own index on, so the word after the flag is not read as a flag itself.
        // At the end of argv it gives an empty string, which stol and stod reject by throwing. It
        // refers to locals, so `own` must not keep it.
        const std::function<std::string()> value = [&] {
            return i + 1 < argc ? std::string(argv[++i]) : std::string();
        };
        if (flag == "--role")
            flags.role = value();
        else if (flag == "--count")
            flags.count = std::stol(value());
        else if (flag == "--rate")
            flags.rate = std::stod(value());
        else if (flag == "--quick")
            flags.quick = true;
        else if (flag == "--json")
            flags.json = value();
        else
            own(flag, value);
    }
}

void finish(const std::vector<Result>& results, double latencyRate, long messages, int repetitions,
            const std::string& json) {
    printTable(results);
    std::printf(
        "\nlatency at %.0f msg/s, send to arrival in the far process; export cost: the local delivery "
        "thread's processor time per message with the bridge subscribed, minus without.\n",
        latencyRate);
    Settings settings;
    settings.messages = messages;
    settings.repetitions = repetitions;
    writeJson(results, {}, json, settings);
}

// The lambdas copy what they need, because they run in runAll after this function has returned.
// "bridge" goes first, as the first contender is the one the others are compared with. Each call
// starts a fresh pair of processes.
void addPairWorkloads(std::vector<Workload>& workloads, const std::string& suffix, long throughputCount,
                      long latencyCount, double latencyRate, const RunPair& run) {
    workloads.push_back({"throughput" + suffix,
                         "msg/s",
                         true,
                         {{"bridge", [=] { return run("bridge", throughputCount, 0).throughput; }},
                          {"plain", [=] { return run("plain", throughputCount, 0).throughput; }}}});
    workloads.push_back({"latency_p50" + suffix,
                         "ns",
                         false,
                         {{"bridge", [=] { return run("bridge", latencyCount, latencyRate).p50; }},
                          {"plain", [=] { return run("plain", latencyCount, latencyRate).p50; }}}});
}

}  // namespace tmbbench
