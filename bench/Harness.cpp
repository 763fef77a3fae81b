#include "Harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace tmbbench {

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::vector<Result> runAll(const std::vector<Workload>& workloads, int repetitions) {
    std::vector<Result> results;
    for (const Workload& workload : workloads) {
        Result result{workload.name, workload.unit, workload.higherIsBetter, {}, {}};
        const int reps = workload.repetitions > 0 ? workload.repetitions : repetitions;
        for (int rep = 0; rep < reps; ++rep) {
            result.ours.push_back(workload.ours());
            if (workload.peer) result.peer.push_back(workload.peer());
        }
        std::fprintf(stderr, "  %-22s done\n", workload.name.c_str());
        results.push_back(std::move(result));
    }
    return results;
}

void printTable(const std::vector<Result>& results, const std::string& peer) {
    std::printf("\n| workload | unit | ours (median) | %s (median) | ours / %s |\n", peer.c_str(), peer.c_str());
    std::printf("|---|---|---:|---:|---:|\n");
    for (const Result& r : results) {
        const double ours = median(r.ours);
        if (r.peer.empty()) {
            std::printf("| %s | %s | %.4g | – | – |\n", r.name.c_str(), r.unit.c_str(), ours);
            continue;
        }
        const double other = median(r.peer);
        std::printf("| %s | %s | %.4g | %.4g | %.2f× (%s is better) |\n", r.name.c_str(), r.unit.c_str(), ours, other,
                    other != 0 ? ours / other : 0.0, r.higherIsBetter ? "higher" : "lower");
    }
    std::fflush(stdout);
}

namespace {
void writeList(std::ostream& out, const std::vector<double>& values) {
    out << '[';
    for (std::size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
    out << ']';
}
}  // namespace

void writeJson(const std::vector<Result>& results, const std::string& path, const Settings& settings,
               const std::string& peer) {
    std::ofstream out(path);
    out << "{\n  \"messages\": " << settings.messages << ",\n  \"repetitions\": " << settings.repetitions
        << ",\n  \"peer\": \"" << peer << "\",\n  \"workloads\": [\n";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Result& r = results[i];
        out << "    {\"name\": \"" << r.name << "\", \"unit\": \"" << r.unit
            << "\", \"higher_is_better\": " << (r.higherIsBetter ? "true" : "false") << ", \"ours\": ";
        writeList(out, r.ours);
        out << ", \"peer\": ";
        writeList(out, r.peer);
        out << ", \"ours_median\": " << median(r.ours);
        if (!r.peer.empty())
            out << ", \"peer_median\": " << median(r.peer) << ", \"ratio\": " << median(r.ours) / median(r.peer);
        out << '}' << (i + 1 < results.size() ? "," : "") << '\n';
    }
    out << "  ]\n}\n";
    std::fprintf(stderr, "figures written to %s\n", path.c_str());
}

void sendPaced(long messages, double rate, const std::function<void(const char* stamp)>& send) {
    const auto period = std::chrono::nanoseconds(static_cast<long>(1e9 / rate));
    auto next = Clock::now();
    char stamp[17];
    for (long i = 0; i < messages; ++i) {
        next += period;
        std::this_thread::sleep_until(next);
        std::snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(nowNanoseconds()));
        send(stamp);
    }
}

void fail(const std::string& why) {
    std::fprintf(stderr, "benchmark failed: %s\n", why.c_str());
    std::exit(1);
}

}  // namespace tmbbench
