// tmb_bench: this library, linked as a host links it (the shared library),
// against ZeroMQ's inproc PUB/SUB and the queues developers write by hand,
// workload by workload, in one run; then its scaling curves.
//   tmb_bench [--quick] [--only WORKLOAD] [--json FILE]
#include <malloc.h>
#include <sys/resource.h>
#include <zmq.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "Contenders.h"
#include "Workloads.h"

namespace tmbbench {

// The depth counts the leading "sensors", so depth 3 gives something like "sensors/level4/level7"
// and depth 1 just "sensors". Topics can repeat, the more so at small depths. The same seed gives
// the same list with the same standard library, which keeps runs comparable.
std::vector<std::string> topicsOfDepth(long count, int minDepth, int maxDepth, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> depth(minDepth, maxDepth);
    std::uniform_int_distribution<int> level(0, 9);
    std::vector<std::string> topics;
    topics.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        std::string t = "sensors";
        for (int d = depth(random) - 1; d > 0; --d) t += "/level" + std::to_string(level(random));
        topics.push_back(std::move(t));
    }
    return topics;
}

// User and system time of all threads of the process together. 1 s and 250,000 µs make 1250 ms.
// Only the difference of two readings is meaningful for a workload.
double processCpuMilliseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// glibc's count of bytes in allocated chunks, chunk overhead included. Blocks that malloc maps
// separately with mmap are not in this field. Callers subtract two readings.
long heapBytesInUse() { return static_cast<long>(mallinfo2().uordblks); }

namespace {

// Needs ascending order and p from 0 to 1. The position is rounded down, without interpolation:
// 1000 samples at p = 0.99 give 0.99 * 999 = 989.01, so index 989.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

template <typename F>
double medianOf(int times, F f) {
    std::vector<double> values;
    for (int i = 0; i < times; ++i) values.push_back(f());
    return median(values);
}

// ZeroMQ with three frames or one.
Contender zmqContender(int frames, std::function<double()> f) {
    // The framing is set on every call and not once here, because both variants share one global
    // and their runs may follow each other in any order.
    return {frames == 3 ? "zmq3" : "zmq1", [frames, f] {
                zmq::setFrames(frames);
                return f();
            }};
}

// This library's advantage over `contender` in `workload`.
double advantageOver(const std::vector<Result>& results, const std::string& workload, const std::string& contender) {
    // Index 0 is this library itself, so the search starts at 1. The result is 0 when the workload
    // was not run or lacks that contender.
    for (const Result& r : results) {
        if (r.name != workload) continue;
        for (std::size_t i = 1; i < r.contenders.size(); ++i) {
            if (r.contenders[i] == contender) return advantage(r, i);
        }
    }
    return 0;
}

double oursOf(const std::vector<Result>& results, const std::string& workload) {
    for (const Result& r : results) {
        // Relies on every workload listing "ours" first, as advantageOver does.
        if (r.name == workload) return median(r.values[0]);
    }
    return 0;
}

}  // namespace
}  // namespace tmbbench

// Reads the options, builds the workload table, runs and prints it, then measures the curves, and
// last judges the goals from both. The order matters: the table's lambdas use sizes fixed by the
// options, and the goals read the finished results and curves.
int main(int argc, char** argv) {
    using namespace tmbbench;
    Settings settings;
    bool quick = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            // The test for i + 1 keeps this inside argv. An option without its value falls through
            // to the usage text and exit code 2.
            only = argv[++i];
        } else if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
            settings.jsonPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--only WORKLOAD] [--json FILE]\n", argv[0]);
            return 2;
        }
    }
    if (quick) {
        settings.messages = 100'000;
        settings.repetitions = 1;
    }
    // Copied once the options are settled, so a later change to settings.messages would not reach
    // the workloads.
    const long n = settings.messages;
    // Paced sending fixes the duration: at 10,000 messages per second, 5000 take about half a
    // second and 1000 about a tenth.
    const long latencyMessages = quick ? 1000 : 5000;
    const double rate = 10'000;
    const double idleSeconds = quick ? 0.5 : 2.0;

    // The returned lambda runs long after this call, so it copies `name` and `publishers` with
    // [=]. Capturing them by reference would leave it with dangling parameters. The helpers below
    // do the same.
    const auto queues = [&](const std::string& name, int publishers) {
        return Contender{name, [=] { return contender::stream(name, n, publishers); }};
    };
    const auto drains = [&](const std::string& name) {
        return Contender{name, [=] { return contender::drain(name, n).perSecond; }};
    };
    const auto drainCpu = [&](const std::string& name) {
        return Contender{name, [=] { return contender::drain(name, n).cpuNanosecondsPerMessage; }};
    };
    const auto costs = [&](const std::string& name) {
        return Contender{name, [=] { return contender::publishCost(name, n); }};
    };
    // Publish-to-callback time at `rate`, the percentile `p` of each run.
    const auto latencyAt = [&](const std::string& workload, double p) {
        // Each call measures afresh and keeps a single percentile, so latency_p50 and latency_p99
        // come from separate runs and not from the same samples.
        const auto queue = [&](const std::string& name) {
            return Contender{name, [=] { return percentile(contender::latency(name, latencyMessages, rate), p); }};
        };
        const auto zmqAt = [&](int frames) {
            return zmqContender(frames, [=] { return percentile(zmq::latency(latencyMessages, rate), p); });
        };
        return Workload{workload,
                        "ns",
                        false,
                        {{"ours", [=] { return percentile(ours::latency(latencyMessages, rate), p); }},
                         zmqAt(3),
                         zmqAt(1),
                         queue("asio"),
                         queue("bcq")}};
    };

    // The flag after the unit is true where a higher figure is better. Lambdas with [&] refer to
    // locals of main, which outlive the runs. The ring is left out of stream_4to1 because it takes
    // one producer. In fanout_1to16 our figure is ns per callback, turned into published messages
    // per second to match ZeroMQ's: 50 ns gives 1e9 / (50 * 16) = 1.25 million.
    std::vector<Workload> workloads = {
        {"stream_1to1",
         "msg/s",
         true,
         {{"ours", [&] { return ours::stream(n, 1); }},
          zmqContender(3, [&] { return zmq::stream(n, 1); }),
          zmqContender(1, [&] { return zmq::stream(n, 1); }),
          queues("asio", 1),
          queues("cq", 1),
          queues("bcq", 1),
          queues("spsc", 1)}},
        {"stream_4to1",
         "msg/s",
         true,
         {{"ours", [&] { return ours::stream(n, 4); }},
          zmqContender(3, [&] { return zmq::stream(n, 4); }),
          zmqContender(1, [&] { return zmq::stream(n, 4); }),
          queues("asio", 4),
          queues("cq", 4),
          queues("bcq", 4)}},
        {"drain_1to1",
         "msg/s",
         true,
         {{"ours", [&] { return ours::drain(n).perSecond; }},
          zmqContender(3, [&] { return zmq::drain(n).perSecond; }),
          zmqContender(1, [&] { return zmq::drain(n).perSecond; }),
          drains("asio"),
          drains("cq"),
          drains("bcq"),
          drains("spsc")}},
        {"delivery_cpu",
         "ns/message",
         false,
         {{"ours", [&] { return ours::drain(n).cpuNanosecondsPerMessage; }},
          zmqContender(3, [&] { return zmq::drain(n).cpuNanosecondsPerMessage; }),
          zmqContender(1, [&] { return zmq::drain(n).cpuNanosecondsPerMessage; }),
          drainCpu("asio"),
          drainCpu("cq"),
          drainCpu("bcq"),
          drainCpu("spsc")}},
        {"fanout_1to16",
         "msg/s",
         true,
         {{"ours", [&] { return 1e9 / (ours::fanout(n / 4, 16, false) * 16); }},
          zmqContender(3, [&] { return zmq::fanout(n / 4, 16); })}},
        {"publish_cost",
         "ns/publish",
         false,
         {{"ours", [&] { return ours::publishCost(n); }},
          zmqContender(3, [&] { return zmq::publishCost(n); }),
          zmqContender(1, [&] { return zmq::publishCost(n); }),
          costs("asio"),
          costs("cq"),
          costs("bcq"),
          costs("spsc")}},
        latencyAt("latency_p50", 0.50),
        latencyAt("latency_p99", 0.99),
        {"bytes_per_queued_msg",
         "bytes",
         false,
         {{"ours", [&] { return ours::bytesPerQueuedMessage(n / 10); }},
          zmqContender(3, [&] { return zmq::bytesPerQueuedMessage(n / 10); })},
         1},
        {"idle_cpu",
         "ms",
         false,
         {{"ours", [&] { return ours::idleCpuMilliseconds(idleSeconds); }},
          zmqContender(3, [&] { return zmq::idleCpuMilliseconds(idleSeconds); })},
         1},
    };
    // "curves" is not a workload, so it empties the table on purpose and the run goes on to the
    // curves. Other unknown names stop here.
    if (!only.empty()) {
        std::erase_if(workloads, [&](const Workload& w) { return w.name != only; });
        if (workloads.empty() && only != "curves") fail("no workload named " + only);
    }
    std::fprintf(stderr,
                 "TarnwellMessageBroker vs ZeroMQ %d.%d.%d, Boost.Asio, moodycamel and an SPSC ring: %ld messages, "
                 "%d repetition(s)%s\n",
                 ZMQ_VERSION_MAJOR, ZMQ_VERSION_MINOR, ZMQ_VERSION_PATCH, n, settings.repetitions,
                 quick ? " (quick)" : "");
    const std::vector<Result> results = runAll(workloads, settings.repetitions);
    printTable(results);

    // Scaling curves, this library alone, medians of three.
    std::vector<Curve> curves;
    if (only.empty() || only == "curves") {
        const int times = quick ? 1 : 3;
        // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 2.
        const long cores = std::max(2u, std::thread::hardware_concurrency());
        Curve publishers{"throughput_by_publishers", "publishers", "msg/s", {{"ours", {}}}};
        for (const int p : {1, 2, 4, 8, 14}) {
            // With 8 cores the curve has points for 1, 2 and 4 and stops at 8. A single publisher
            // is measured on any machine.
            if (p > 1 && p >= cores) break;  // leave the delivery thread a core
            publishers.series[0].points.emplace_back(p, medianOf(times, [&] { return ours::stream(n, p); }));
        }
        curves.push_back(publishers);
        Curve fanout{
            "callback_cost_by_subscribers", "subscribers", "ns/callback", {{"one topic", {}}, {"distinct topics", {}}}};
        const long callbacks = quick ? 200'000 : 2'000'000;
        for (const int s : {1, 16, 256, 4096}) {
            // On one topic every message reaches all s subscribers, so fewer messages make the
            // same number of callbacks: 2,000,000 / 16 = 125,000. The floor of 50 matters in a
            // quick run, where 200,000 / 4096 is only 48.
            const long oneTopic = std::max<long>(50, callbacks / s);
            fanout.series[0].points.emplace_back(s, medianOf(times, [&] { return ours::fanout(oneTopic, s, false); }));
            // With distinct topics the message count is not divided by s, unlike the line above.
            fanout.series[1].points.emplace_back(s, medianOf(times, [&] { return ours::fanout(callbacks, s, true); }));
        }
        curves.push_back(fanout);
        Curve memory{"memory", "count", "bytes", {{"per queued message", {}}, {"per subscription (depth 3-8)", {}}}};
        for (const long count : {1'000L, 10'000L, 100'000L, 1'000'000L}) {
            // A quick run ends at 100,000, leaving out the largest and slowest point.
            if (quick && count > 100'000) break;
            // Memory figures are taken once per count, without medianOf.
            memory.series[0].points.emplace_back(count, ours::bytesPerQueuedMessage(count));
            memory.series[1].points.emplace_back(count, ours::bytesPerSubscription(count, 3, 8));
        }
        curves.push_back(memory);
        printCurves(curves);
    }

    // The goals, as this run met them.
    if (only.empty()) {
        // Comparing doubles with == works because x is a small whole number, stored exactly. A
        // point that was not measured, such as 8 publishers on a machine with 8 cores, gives 0.
        const auto curveAt = [&](const std::string& name, std::size_t series, double x) {
            for (const Curve& c : curves) {
                if (c.name != name) continue;
                for (const auto& [px, py] : c.series[series].points) {
                    if (px == x) return py;
                }
            }
            return 0.0;
        };
        const double cost16 = curveAt("callback_cost_by_subscribers", 0, 16);
        const double cost4096 = curveAt("callback_cost_by_subscribers", 0, 4096);
        // The target is the least advantage wanted: 1.0 is a draw, 0.5 allows half the contender's
        // performance.
        const auto over = [&](const std::string& workload, const std::string& contender, double target) {
            return Goal{workload + " vs " + contender, advantageOver(results, workload, contender), target, false, "×"};
        };
        // These become divisors below, where a missing point, read as 0, has to be caught first.
        const double publishers4 = curveAt("throughput_by_publishers", 0, 4);
        const double publishers8 = curveAt("throughput_by_publishers", 0, 8);
        // The flag before the unit is true where the target is an upper limit, as for 80 ns of CPU
        // per message. Cost limits are written as inverted ratios: at most 0.3 of ZeroMQ's publish
        // cost means an advantage of 1 / 0.3, about 3.33, and at most 0.8 of Asio's p50 means
        // 1.25.
        const std::vector<Goal> goals = {
            over("drain_1to1", "asio", 1.0),
            over("drain_1to1", "bcq", 0.5),
            {"delivery CPU per message", oursOf(results, "delivery_cpu"), 80, true, "ns"},
            over("stream_4to1", "bcq", 1.0),
            over("stream_1to1", "spsc", 0.5),
            over("stream_1to1", "zmq3", 1.5),
            over("stream_1to1", "zmq1", 1.5),
            over("drain_1to1", "zmq3", 1.0),
            over("drain_1to1", "zmq1", 1.0),
            over("stream_4to1", "zmq3", 1.0),
            over("stream_4to1", "zmq1", 1.0),
            over("fanout_1to16", "zmq3", 1.5),
            over("publish_cost", "zmq3", 1 / 0.3),
            over("publish_cost", "zmq1", 1 / 0.3),
            // Paced latency: p50 at most 0.8 of Asio's, p99 at most Asio's.
            over("latency_p50", "asio", 1 / 0.8),
            over("latency_p99", "asio", 1.0),
            over("stream_4to1", "cq", 1.2),
            {"callback cost, 4096 subscribers on one topic over 16", cost16 != 0 ? cost4096 / cost16 : 0, 1.5, true,
             "×"},
            {"throughput, 8 publishers over 4",
             publishers4 != 0 ? curveAt("throughput_by_publishers", 0, 8) / publishers4 : 0, 1.0, false, "×"},
            {"throughput, 14 publishers over 8",
             publishers8 != 0 ? curveAt("throughput_by_publishers", 0, 14) / publishers8 : 0, 1.0, false, "×"},
        };
        printGoals(goals, !quick);
    }
    std::printf(
        "\nidle_cpu is processor time over %.1f s of an idle broker; latency at %.0f msg/s; vs X: this "
        "library's advantage over X (higher is better).\n",
        idleSeconds, rate);
    // Written last so that it holds the curves as well; after --only with a workload name that
    // list is empty.
    writeJson(results, curves, settings.jsonPath, settings);
    return 0;
}
