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
        for (const Contender& c : workload.contenders) result.contenders.push_back(c.name);
        result.values.resize(workload.contenders.size());
        const int reps = workload.repetitions > 0 ? workload.repetitions : repetitions;
        for (int rep = 0; rep < reps; ++rep) {
            for (std::size_t i = 0; i < workload.contenders.size(); ++i) {
                result.values[i].push_back(workload.contenders[i].run());
            }
        }
        std::fprintf(stderr, "  %-28s done\n", workload.name.c_str());
        results.push_back(std::move(result));
    }
    return results;
}

void printTable(const std::vector<Result>& results) {
    std::printf("\n| workload | unit | ours (median) | contenders: median (ours / it) |\n");
    std::printf("|---|---|---:|---|\n");
    for (const Result& r : results) {
        const double ours = median(r.values[0]);
        std::printf("| %s | %s | %.4g |", r.name.c_str(), r.unit.c_str(), ours);
        for (std::size_t i = 1; i < r.contenders.size(); ++i) {
            const double other = median(r.values[i]);
            std::printf(" %s %.4g (%.2f×)%s", r.contenders[i].c_str(), other, other != 0 ? ours / other : 0.0,
                        i + 1 < r.contenders.size() ? "," : "");
        }
        std::printf(" |\n");
    }
    std::printf("\nRatios are ours / contender; %s.\n", "higher is better for msg/s, lower for ns, bytes and ms");
    std::fflush(stdout);
}

void printCurves(const std::vector<Curve>& curves) {
    for (const Curve& curve : curves) {
        std::printf("\n%s (%s, by %s):\n", curve.name.c_str(), curve.unit.c_str(), curve.xLabel.c_str());
        for (const Series& series : curve.series) {
            std::printf("  %-24s", series.name.c_str());
            for (const auto& [x, y] : series.points) std::printf("  %g: %.4g", x, y);
            std::printf("\n");
        }
    }
    std::fflush(stdout);
}

namespace {

void writeList(std::ostream& out, const std::vector<double>& values) {
    out << '[';
    for (std::size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
    out << ']';
}

std::string stemOf(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

}  // namespace

void writeJson(const std::vector<Result>& results, const std::vector<Curve>& curves, const std::string& path,
               const Settings& settings) {
    std::ofstream out(path);
    out << "{\n  \"messages\": " << settings.messages << ",\n  \"repetitions\": " << settings.repetitions
        << ",\n  \"workloads\": [\n";
    for (std::size_t w = 0; w < results.size(); ++w) {
        const Result& r = results[w];
        out << "    {\"name\": \"" << r.name << "\", \"unit\": \"" << r.unit
            << "\", \"higher_is_better\": " << (r.higherIsBetter ? "true" : "false") << ", \"contenders\": [";
        for (std::size_t i = 0; i < r.contenders.size(); ++i) {
            out << (i ? ", " : "") << "{\"name\": \"" << r.contenders[i] << "\", \"values\": ";
            writeList(out, r.values[i]);
            out << ", \"median\": " << median(r.values[i]);
            if (i > 0 && median(r.values[i]) != 0)
                out << ", \"ours_over_it\": " << median(r.values[0]) / median(r.values[i]);
            out << '}';
        }
        out << "]}" << (w + 1 < results.size() ? "," : "") << '\n';
    }
    out << "  ],\n  \"curves\": [\n";
    for (std::size_t c = 0; c < curves.size(); ++c) {
        const Curve& curve = curves[c];
        out << "    {\"name\": \"" << curve.name << "\", \"x\": \"" << curve.xLabel << "\", \"unit\": \"" << curve.unit
            << "\", \"series\": [";
        for (std::size_t s = 0; s < curve.series.size(); ++s) {
            out << (s ? ", " : "") << "{\"name\": \"" << curve.series[s].name << "\", \"points\": [";
            for (std::size_t p = 0; p < curve.series[s].points.size(); ++p) {
                out << (p ? ", " : "") << '[' << curve.series[s].points[p].first << ", "
                    << curve.series[s].points[p].second << ']';
            }
            out << "]}";
        }
        out << "]}" << (c + 1 < curves.size() ? "," : "") << '\n';
    }
    out << "  ]\n}\n";

    // For gnuplot: a block per series ("index" in gnuplot), each headed by
    // its quoted name (for "title columnheader"), and the comparison as rows
    // of workload, contender and this library's advantage over it.
    const std::string stem = stemOf(path);
    for (const Curve& curve : curves) {
        std::ofstream data(stem + "-" + curve.name + ".dat");
        data << "# " << curve.name << ": " << curve.unit << " by " << curve.xLabel << '\n';
        for (const Series& series : curve.series) {
            data << '"' << series.name << "\" \"\"\n";
            for (const auto& [x, y] : series.points) data << x << ' ' << y << '\n';
            data << "\n\n";
        }
    }
    std::ofstream comparison(stem + "-comparison.dat");
    for (const Result& r : results) {
        if (r.contenders.size() < 2) continue;
        const double ours = median(r.values[0]);
        for (std::size_t i = 1; i < r.contenders.size(); ++i) {
            const double other = median(r.values[i]);
            if (other == 0 || ours == 0) continue;
            // Speed-up of ours over the contender, whichever way is better.
            const double advantage = r.higherIsBetter ? ours / other : other / ours;
            comparison << r.name << ' ' << r.contenders[i] << ' ' << advantage << '\n';
        }
    }
    std::fprintf(stderr, "figures written to %s (and %s-*.dat)\n", path.c_str(), stem.c_str());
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
