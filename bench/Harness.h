// A small harness for the threaded workloads: each runs on this library and
// on a peer doing the same work (ZeroMQ's inproc PUB/SUB, or a plain MQTT
// client pair for the bridge), alternately, several times; medians and
// ratios are printed and every figure is written as JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tmbbench {

struct Settings {
    long messages = 1'000'000;  // per throughput workload
    int repetitions = 5;
    std::string jsonPath = "bench-results.json";
};

// The three-part message every workload sends.
inline const char* const topic = "sensors/a/b";       // 11 bytes
inline const char* const data1 = "temperature-0001";  // 16 bytes
inline const char* const data2 = "21.5-celsius-abc";  // 16 bytes
inline const char* const subscription = "sensors";

struct Workload {
    std::string name;
    std::string unit;
    bool higherIsBetter;
    std::function<double()> ours;
    std::function<double()> peer;  // the same work on the peer; empty: none
    int repetitions = 0;           // 0: the run's default
};

struct Result {
    std::string name;
    std::string unit;
    bool higherIsBetter;
    std::vector<double> ours;
    std::vector<double> peer;
};

double median(std::vector<double> values);

// Runs each workload `repetitions` times, ours and the peer alternating.
std::vector<Result> runAll(const std::vector<Workload>& workloads, int repetitions);

// A Markdown table of medians and ratios against the peer named `peer`.
void printTable(const std::vector<Result>& results, const std::string& peer = "ZeroMQ");
void writeJson(const std::vector<Result>& results, const std::string& path, const Settings& settings,
               const std::string& peer = "ZeroMQ");

using Clock = std::chrono::steady_clock;
inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}
inline std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Sends `messages` at `rate` per second; each carries its send time as 16
// hexadecimal digits of nowNanoseconds(), for the receiver to subtract.
void sendPaced(long messages, double rate, const std::function<void(const char* stamp)>& send);

// Fails the run loudly: a benchmark that dropped a message measures nothing.
[[noreturn]] void fail(const std::string& why);

}  // namespace tmbbench
