// A small harness for the benchmarks: each workload runs on this library and
// on its contenders doing the same work (ZeroMQ's inproc PUB/SUB, hand-made
// queues, a plain MQTT client pair for the bridge), alternately, several
// times; medians and ratios are printed, and every figure, with the scaling
// curves, is written as JSON and as data files for gnuplot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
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

struct Contender {
    std::string name;
    std::function<double()> run;
};

// contenders[0] is this library. Every ratio printed or drawn is its
// advantage over another contender: their cost over ours, or our rate over
// theirs, so that higher is better and 1 is even.
struct Workload {
    std::string name;
    std::string unit;
    bool higherIsBetter;
    std::vector<Contender> contenders;
    int repetitions = 0;  // 0: the run's default
};

struct Result {
    std::string name;
    std::string unit;
    bool higherIsBetter;
    std::vector<std::string> contenders;
    std::vector<std::vector<double>> values;  // per contender, per repetition
};

// A scaling curve: one or more series of (x, median y) points.
struct Series {
    std::string name;
    std::vector<std::pair<double, double>> points;
};
struct Curve {
    std::string name;
    std::string xLabel;
    std::string unit;
    std::vector<Series> series;
};

double median(std::vector<double> values);

// This library's advantage over contender `i` (> 0) of a result; 0 when
// either median is 0.
double advantage(const Result& result, std::size_t i);

// A figure as people read it: "9.85 M msg/s", "2.97 µs", "87 ns", "129 B".
std::string formatQuantity(double value, const std::string& unit);
// A ratio: "0.55×", "7.8×", "1,370×".
std::string formatRatio(double ratio);

// Runs each workload `repetitions` times, the contenders alternating.
std::vector<Result> runAll(const std::vector<Workload>& workloads, int repetitions);

// A Markdown table: each contender's median, and this library's advantage over it.
void printTable(const std::vector<Result>& results);
void printCurves(const std::vector<Curve>& curves);

// A goal of the benchmarks: a figure of this run against its target. Ratio
// goals are advantages (higher is better); a figure in a unit, or a ratio of
// this library to itself, may be bounded from above.
struct Goal {
    std::string what;
    double value;  // 0: not measured in this run (too few cores, say)
    double target;
    bool atMost;       // value <= target, else value >= target
    std::string unit;  // "×" for a ratio, else the unit of formatQuantity
};
// Prints the goals with a verdict each: met, not met, or not judged (every
// goal of a quick run, whose figures are too few to judge by, and a goal
// not measured here), and a summary line. Returns the number not met.
int printGoals(const std::vector<Goal>& goals, bool judged);
// The JSON file, and beside it one gnuplot data file per curve and one for
// the comparison ("<stem>-<name>.dat"): a row per workload, a column per
// contender, this library's advantage over it ("-" where it did not run).
void writeJson(const std::vector<Result>& results, const std::vector<Curve>& curves, const std::string& path,
               const Settings& settings);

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
