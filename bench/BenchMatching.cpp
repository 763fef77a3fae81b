// tmb_bench_matching: the matching step alone (the library's internal
// subscription table), as the delivery thread runs it: one reused match
// set, published topics going round a set of 4096. Curves by the number of
// subscriptions and by topic depth.
//   tmb_bench_matching [--quick] [--json FILE]
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Harness.h"
#include "subscriptions/SubscriptionTable.h"

namespace {

using namespace tmbbench;

// `count` topics in one tree, of depth `minDepth` to `maxDepth`, levels
// drawn from ten names.
std::vector<std::string> topics(long count, int minDepth, int maxDepth, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> depth(minDepth, maxDepth);
    std::uniform_int_distribution<int> level(0, 9);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        std::string t = "sensors";
        for (int d = depth(random) - 1; d > 0; --d) t += "/level" + std::to_string(level(random));
        out.push_back(std::move(t));
    }
    return out;
}

struct Matched {
    double nanoseconds;
    double idsPerMatch;
};

Matched match(long subscriptions, int minDepth, int maxDepth, int publishedDepth, double seconds) {
    vrel::MessageBroker::SubscriptionTable table;
    const std::vector<std::string> subscribed = topics(subscriptions, minDepth, maxDepth, 1);
    for (long i = 0; i < subscriptions; ++i)
        table.subscribe(static_cast<int>(i / 10), subscribed[static_cast<std::size_t>(i)]);
    const std::vector<std::string> published = topics(4096, publishedDepth, publishedDepth, 2);
    vrel::MessageBroker::MatchSet matches;
    long rounds = 0;
    std::size_t ids = 0;
    const auto begin = Clock::now();
    while (secondsSince(begin) < seconds) {
        for (int i = 0; i < 256; ++i) {
            table.matchingSubscribers(published[static_cast<std::size_t>(rounds++ % 4096)], matches);
            ids += matches.size();
        }
    }
    const double elapsed = secondsSince(begin);
    return {elapsed * 1e9 / static_cast<double>(rounds), static_cast<double>(ids) / static_cast<double>(rounds)};
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    Settings settings;
    settings.jsonPath = "bench-matching-results.json";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) quick = true;
        if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) settings.jsonPath = argv[++i];
    }
    const double seconds = quick ? 0.05 : 0.3;
    const int times = quick ? 1 : 5;
    settings.repetitions = times;
    std::fprintf(stderr, "matching, medians of %d%s\n", times, quick ? " (quick)" : "");

    Curve bySubscriptions{
        "matching_by_subscriptions", "subscriptions", "ns/match", {{"depth-8 topics", {}}, {"ids per match", {}}}};
    for (const long count : {1'000L, 10'000L, 100'000L, 1'000'000L}) {
        std::vector<double> ns;
        double ids = 0;
        for (int t = 0; t < times; ++t) {
            const Matched m = match(count, 3, 8, 8, seconds);
            ns.push_back(m.nanoseconds);
            ids = m.idsPerMatch;
        }
        bySubscriptions.series[0].points.emplace_back(count, median(ns));
        bySubscriptions.series[1].points.emplace_back(count, ids);
    }
    Curve byDepth{
        "matching_by_depth", "topic depth", "ns/match", {{"100,000 subscriptions", {}}, {"ids per match", {}}}};
    for (const int depth : {1, 2, 4, 8, 16, 32, 64}) {
        std::vector<double> ns;
        double ids = 0;
        for (int t = 0; t < times; ++t) {
            const Matched m = match(100'000, 1, depth, depth, seconds);
            ns.push_back(m.nanoseconds);
            ids = m.idsPerMatch;
        }
        byDepth.series[0].points.emplace_back(depth, median(ns));
        byDepth.series[1].points.emplace_back(depth, ids);
    }
    const std::vector<Curve> curves = {bySubscriptions, byDepth};
    printCurves(curves);
    const double atMillion = bySubscriptions.series[0].points.back().second;
    std::printf("\n| goal | this run | target | met |\n|---|---:|---:|---|\n");
    std::printf("| matching at 10^6 subscriptions, depth 8 (ns) | %.3g | <= 1000 | %s |\n", atMillion,
                atMillion <= 1000 ? "yes" : "no");
    writeJson({}, curves, settings.jsonPath, settings);
    return 0;
}
