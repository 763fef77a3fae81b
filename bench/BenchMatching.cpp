// tmb_bench_matching: the matching step alone (the library's internal
// subscription table), as the delivery thread runs it: one reused match
// set, published topics going round a set of 4096. Curves by the number of
// subscriptions and by topic depth, each with the number of ids a match
// finds beside it: in a dense tree (levels from ten names) the subscribers
// of a topic's short prefixes pile up into thousands, and uniting them is
// most of the work; in a sparse tree (levels from a thousand names, topics
// published below subscribed ones) a match finds a few, and the curve shows
// the cost of the lookups themselves.
//   tmb_bench_matching [--quick] [--json FILE]
#include <algorithm>
#include <cmath>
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
// drawn from `names` names.
std::vector<std::string> topics(long count, int minDepth, int maxDepth, int names, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> depth(minDepth, maxDepth);
    std::uniform_int_distribution<int> level(0, names - 1);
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

Matched match(long subscriptions, int minDepth, int maxDepth, int publishedDepth, int names, double seconds) {
    vrel::MessageBroker::SubscriptionTable table;
    const std::vector<std::string> subscribed = topics(subscriptions, minDepth, maxDepth, names, 1);
    for (long i = 0; i < subscriptions; ++i)
        table.subscribe(static_cast<int>(i / 10), subscribed[static_cast<std::size_t>(i)]);
    std::vector<std::string> published = topics(4096, publishedDepth, publishedDepth, names, 2);
    if (names > 10) {
        // A sparse tree seldom holds a random topic's prefixes: publish
        // below subscribed topics instead, each extended or cut to the depth.
        std::mt19937 random(3);
        std::uniform_int_distribution<std::size_t> pick(0, subscribed.size() - 1);
        for (std::string& topic : published) {
            std::string below = subscribed[pick(random)];
            const std::size_t levels = static_cast<std::size_t>(std::count(below.begin(), below.end(), '/')) + 1;
            for (std::size_t level = levels; level < static_cast<std::size_t>(publishedDepth); ++level) below += "/x";
            topic = std::move(below);
        }
    }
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

    constexpr int dense = 10;
    constexpr int sparse = 1000;
    // Medians of `times` runs: the time, and the ids a match found.
    const auto measure = [&](long count, int minDepth, int maxDepth, int names) {
        std::vector<double> ns;
        double ids = 0;
        for (int t = 0; t < times; ++t) {
            const Matched m = match(count, minDepth, maxDepth, maxDepth, names, seconds);
            ns.push_back(m.nanoseconds);
            ids = m.idsPerMatch;
        }
        return Matched{median(ns), ids};
    };
    Curve bySubscriptions{"matching_by_subscriptions",
                          "subscriptions (topics of depth 3 to 8)",
                          "ns/match of a depth-8 topic",
                          {{"dense tree", {}}, {"sparse tree", {}}}};
    Curve idsBySubscriptions{
        "matched_ids_by_subscriptions", "subscriptions", "ids per match", {{"dense tree", {}}, {"sparse tree", {}}}};
    for (const long count : {1'000L, 10'000L, 100'000L, 1'000'000L}) {
        for (std::size_t s = 0; s < 2; ++s) {
            const Matched m = measure(count, 3, 8, s == 0 ? dense : sparse);
            bySubscriptions.series[s].points.emplace_back(count, m.nanoseconds);
            idsBySubscriptions.series[s].points.emplace_back(count, m.idsPerMatch);
        }
    }
    Curve byDepth{"matching_by_depth",
                  "topic depth (100,000 subscriptions, all of that depth)",
                  "ns/match",
                  {{"dense tree", {}}, {"sparse tree", {}}}};
    Curve idsByDepth{"matched_ids_by_depth", "topic depth", "ids per match", {{"dense tree", {}}, {"sparse tree", {}}}};
    for (const int depth : {1, 2, 4, 8, 16, 32, 64}) {
        for (std::size_t s = 0; s < 2; ++s) {
            const Matched m = measure(100'000, depth, depth, s == 0 ? dense : sparse);
            byDepth.series[s].points.emplace_back(depth, m.nanoseconds);
            idsByDepth.series[s].points.emplace_back(depth, m.idsPerMatch);
        }
    }
    const std::vector<Curve> curves = {bySubscriptions, idsBySubscriptions, byDepth, idsByDepth};
    printCurves(curves);
    std::vector<Goal> goals;
    for (std::size_t s = 0; s < 2; ++s) {
        goals.push_back({"matching at 10^6 subscriptions, depth 8, " + bySubscriptions.series[s].name + " (" +
                             std::to_string(std::lround(idsBySubscriptions.series[s].points.back().second)) +
                             " ids per match)",
                         bySubscriptions.series[s].points.back().second, 1000, true, "ns"});
    }
    printGoals(goals, !quick);
    writeJson({}, curves, settings.jsonPath, settings);
    return 0;
}
