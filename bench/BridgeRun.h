// What the bridge benchmarks share: a run is a sender and a receiver process
// of this program, talking to the run over their standard streams; the
// receiver reports its arrivals, the sender its first send. And the local
// delivery thread's processor time per exported message.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tmbbench {

// A line to the run (standard output, flushed).
void say(const std::string& line);
// The next line from the run (standard input).
std::string waitForCommand();

// What a receiving process reports: the last arrival and the latencies. A
// stamp is the decimal nowNanoseconds() of its send.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    long count = 0;                 // guarded by mutex
    std::int64_t last = 0;          // guarded by mutex
    std::vector<double> latencies;  // guarded by mutex
    void arrive(std::string_view stamp);
    // Waits (bounded) for `expected` arrivals, then says "DONE count= last= p50= p99=".
    void report(long expected);
};

// Calls send(i) `count` times, at `rate` per second (0: as fast as it goes).
void paced(long count, double rate, const std::function<void(long)>& send);

// The key=value words of a line.
std::map<std::string, double> fields(const std::string& line);

struct Pair {
    double throughput;  // messages per second, first send to last arrival
    double p50;         // ns
};

// Starts a receiver, then a sender (the arguments of each, by role
// "receiver" or "sender"), lets the sender go, and fails the run unless
// every one of `count` messages arrived.
Pair runPair(const std::function<std::vector<std::string>(const std::string& role)>& args, const std::string& what,
             long count);

// Processor time of the delivery thread per message published on "bench/x"
// with a local subscriber on "bench", with the bridge `start` returns (held
// until the end; it must have subscribed when it returns) minus without.
double exportCostNanoseconds(long messages, const std::function<std::shared_ptr<void>()>& start);

}  // namespace tmbbench
