// What the bridge benchmarks share: a run is a sender and a receiver process
// of this program, talking to the run over their standard streams; the
// receiver reports its arrivals, the sender its first send. The local
// delivery thread's processor time per exported message. The flags every
// bridge benchmark takes, and the end of its run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Harness.h"

namespace tmbbench {

// The flags of every bridge benchmark: the role a process of it plays
// ("bridge-receiver", ...; none for the run itself), the count and rate of
// its messages, a quick run, and the file the results go to.
struct RunFlags {
    std::string role;
    long count = 0;
    double rate = 0;  // messages per second; 0: as fast as possible
    bool quick = false;
    std::string json;
};

// Reads argv into `flags`; a flag of the benchmark's own goes to `own`,
// with `value` reading the word after it.
using OwnFlag = std::function<void(const std::string& flag, const std::function<std::string()>& value)>;
void readFlags(int argc, char** argv, RunFlags& flags, const OwnFlag& own);

// Prints the results with the note on latency and export cost, and writes
// them to `json`.
void finish(const std::vector<Result>& results, double latencyRate, long messages, int repetitions,
            const std::string& json);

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

// The role this process was started for (--role: "bridge-receiver",
// "bridge-sender", "plain-receiver" or "plain-sender"), played to its end
// by the benchmark's function of that role: its exit code. Nothing for the
// run itself (no role).
template <typename Options, typename Role>
std::optional<int> playRole(const Options& o, Role bridgeReceiver, Role bridgeSender, Role plainReceiver,
                            Role plainSender) {
    if (o.role == "bridge-receiver") return bridgeReceiver(o);
    if (o.role == "bridge-sender") return bridgeSender(o);
    if (o.role == "plain-receiver") return plainReceiver(o);
    if (o.role == "plain-sender") return plainSender(o);
    return std::nullopt;
}

// Pairs of one case, the bridge against the plain client: `run(kind,
// count, rate)` with kind "bridge" or "plain". Adds "throughput<suffix>"
// (`throughputCount` as fast as it goes) and "latency_p50<suffix>"
// (`latencyCount` at `latencyRate`).
using RunPair = std::function<Pair(const std::string& kind, long count, double rate)>;
void addPairWorkloads(std::vector<Workload>& workloads, const std::string& suffix, long throughputCount,
                      long latencyCount, double latencyRate, const RunPair& run);

// Processor time of the delivery thread per message published on "bench/x"
// with a local subscriber on "bench", with the bridge `start` returns (held
// until the end; it must have subscribed when it returns) minus without.
double exportCostNanoseconds(long messages, const std::function<std::shared_ptr<void>()>& start);

}  // namespace tmbbench
