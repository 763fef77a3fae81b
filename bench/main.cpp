// tmb_bench: this library against ZeroMQ's inproc PUB/SUB, workload by
// workload, in one run.
//   tmb_bench [--quick] [--only WORKLOAD] [--json FILE]
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <zmq.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "Workloads.h"
#include "subscriptions/SubscriptionTable.h"

namespace tmbbench {

std::vector<std::string> topicsOfDepth(long count, int minDepth, int maxDepth, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> depth(minDepth, maxDepth);
    std::uniform_int_distribution<int> level(0, 9);
    std::vector<std::string> topics;
    topics.reserve(count);
    for (long i = 0; i < count; ++i) {
        std::string t = "sensors";
        for (int d = depth(random) - 1; d > 0; --d) t += "/level" + std::to_string(level(random));
        topics.push_back(std::move(t));
    }
    return topics;
}

std::vector<std::string> subscriptionTopics(long count) { return topicsOfDepth(count, 3, 8, 1); }
std::vector<std::string> publishedTopics(long count) { return topicsOfDepth(count, 8, 8, 2); }

double processCpuMilliseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

long heapBytesInUse() { return static_cast<long>(mallinfo2().uordblks); }

namespace {

// The matching step alone, through Google Benchmark.
double matchNanoseconds(long subscriptions) {
    static vrel::MessageBroker::SubscriptionTable* table = nullptr;
    static std::vector<std::string> published;
    vrel::MessageBroker::SubscriptionTable filled;
    const std::vector<std::string> topics = subscriptionTopics(subscriptions);
    for (long i = 0; i < subscriptions; ++i) filled.subscribe(static_cast<int>(i / 10), topics[i]);
    table = &filled;
    published = publishedTopics(4096);

    struct Capture : benchmark::BenchmarkReporter {
        double nanoseconds = 0;
        bool ReportContext(const Context&) override { return true; }
        void ReportRuns(const std::vector<Run>& runs) override {
            for (const Run& run : runs) nanoseconds = run.GetAdjustedRealTime();
        }
    } capture;
    benchmark::RegisterBenchmark("match", [](benchmark::State& state) {
        // As the delivery thread does it: one match set, reused.
        vrel::MessageBroker::MatchSet matches;
        std::size_t i = 0;
        std::size_t found = 0;
        for (auto _ : state) {
            table->matchingSubscribers(published[i++ % published.size()], matches);
            found += matches.size();
            benchmark::DoNotOptimize(found);
        }
        state.counters["ids_per_match"] = static_cast<double>(found) / static_cast<double>(state.iterations());
    })->Unit(benchmark::kNanosecond);
    benchmark::RunSpecifiedBenchmarks(&capture);
    benchmark::ClearRegisteredBenchmarks();
    return capture.nanoseconds;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[static_cast<std::size_t>(p * (sorted.size() - 1))];
}

}  // namespace
}  // namespace tmbbench

int main(int argc, char** argv) {
    using namespace tmbbench;
    Settings settings;
    bool quick = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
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
    const long n = settings.messages;
    const long latencyMessages = quick ? 1000 : 5000;
    const double rate = 10'000;
    const double idleSeconds = quick ? 0.5 : 2.0;
    const long fanoutMessages = n / 4;

    std::vector<Workload> workloads = {
        {"stream_1to1", "msg/s", true, [&] { return ours::stream(n, 1); }, [&] { return zmq::stream(n, 1); }},
        {"drain_1to1", "msg/s", true, [&] { return ours::drain(n); }, [&] { return zmq::drain(n); }},
        {"stream_4to1", "msg/s", true, [&] { return ours::stream(n, 4); }, [&] { return zmq::stream(n, 4); }},
        {"fanout_1to16", "msg/s", true, [&] { return ours::fanout(fanoutMessages, 16); },
         [&] { return zmq::fanout(fanoutMessages, 16); }},
        {"publish_cost", "ns/publish", false, [&] { return ours::publishCost(n); },
         [&] { return zmq::publishCost(n); }},
        {"latency_p50", "ns", false, [&] { return percentile(ours::latency(latencyMessages, rate), 0.50); },
         [&] { return percentile(zmq::latency(latencyMessages, rate), 0.50); }},
        {"latency_p99", "ns", false, [&] { return percentile(ours::latency(latencyMessages, rate), 0.99); },
         [&] { return percentile(zmq::latency(latencyMessages, rate), 0.99); }},
        {"match_100k_subs", "ns/match", false, [] { return matchNanoseconds(100'000); }, nullptr, 1},
        {"bytes_per_subscription", "bytes", false, [] { return ours::bytesPerSubscription(100'000); }, nullptr, 1},
        {"bytes_per_queued_msg", "bytes", false, [&] { return ours::bytesPerQueuedMessage(n / 10); },
         [&] { return zmq::bytesPerQueuedMessage(n / 10); }, 1},
        {"idle_cpu", "ms", false, [&] { return ours::idleCpuMilliseconds(idleSeconds); },
         [&] { return zmq::idleCpuMilliseconds(idleSeconds); }, 1},
    };
    if (!only.empty()) {
        std::erase_if(workloads, [&](const Workload& w) { return w.name != only; });
        if (workloads.empty()) fail("no workload named " + only);
    }
    std::fprintf(stderr, "TarnwellMessageBroker vs ZeroMQ %d.%d.%d: %ld messages, %d repetition(s)%s\n",
                 ZMQ_VERSION_MAJOR, ZMQ_VERSION_MINOR, ZMQ_VERSION_PATCH, n, settings.repetitions,
                 quick ? " (quick)" : "");
    const std::vector<Result> results = runAll(workloads, settings.repetitions);
    printTable(results);
    std::printf("\nidle_cpu is processor time over %.1f s of an idle broker; latency at %.0f msg/s.\n", idleSeconds,
                rate);
    writeJson(results, settings.jsonPath, settings);
    return 0;
}
