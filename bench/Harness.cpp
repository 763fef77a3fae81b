/*
 * Runs workloads, keeps the raw values of each contender and turns them into a table, a JSON file
 * and data files for gnuplot. The results of runAll go to printTable and writeJson, which both
 * reduce them through median and advantage. In each result, values[i] belongs to contenders[i],
 * and contender 0 is the reference the others are compared with. Curves and goals come ready-made
 * from the caller, and sendPaced and fail serve the code being timed.
 */
#include "Harness.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

namespace tmbbench {

// Takes a copy, since it sorts. An even count gives the mean of the middle two: 4, 1, 2, 3 gives
// 2.5. An empty list gives 0, which the callers treat as not measured.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Above 1 means the reference is better, whichever way the unit runs: 200 ns against 500 ns is
// 2.5, and 300 msg/s against 100 is 3. The result 0 means no comparison was possible, and it also
// avoids dividing by zero.
double advantage(const Result& result, std::size_t i) {
    const double ours = median(result.values[0]);
    const double other = median(result.values[i]);
    if (ours == 0 || other == 0) return 0;
    return result.higherIsBetter ? ours / other : other / ours;
}

namespace {

// Three significant digits, without an exponent; thousands grouped.
std::string digits(double value) {
    char text[64];
    const double magnitude = value < 0 ? -value : value;
    if (magnitude >= 1000) {
        // From 1000 on, all whole digits are printed. The sign is handled apart, so it does not
        // count as a digit when the commas are placed.
        const int length = std::snprintf(text, sizeof text, "%.0f", magnitude);
        std::string grouped = value < 0 ? "-" : "";
        for (int i = 0; i < length; ++i) {
            // A comma goes where the digits left are a multiple of three: 1234567 gets one before
            // the 2 and one before the 5, giving 1,234,567.
            if (i > 0 && (length - i) % 3 == 0) grouped += ',';
            grouped += text[i];
        }
        return grouped;
    }
    // Small whole numbers stay bare, so 5 prints as "5". Otherwise the decimals shrink as the
    // number grows: 2.5 gives "2.50", 12.34 gives "12.3" and 250.4 gives "250".
    const bool whole = magnitude == std::floor(magnitude) && magnitude < 100;
    std::snprintf(text, sizeof text, magnitude >= 100 || whole ? "%.0f" : magnitude >= 10 ? "%.1f" : "%.2f", value);
    return text;
}

}  // namespace

// Chooses the scale by how the unit begins; rfind with position 0 tests for a prefix. A unit it
// does not know is printed unscaled after the number.
std::string formatQuantity(double value, const std::string& unit) {
    if (unit.rfind("msg/s", 0) == 0) {
        if (value >= 1e6) return digits(value / 1e6) + " M msg/s";
        if (value >= 1e3) return digits(value / 1e3) + " k msg/s";
        return digits(value) + " msg/s";
    }
    if (unit.rfind("ns", 0) == 0) {
        // "ns", "ns/message", "ns/publish": the time, in the unit that reads best.
        const std::string per = unit.size() > 2 ? unit.substr(2) : "";
        // What follows "ns" is kept after the scaled unit: 2500 in "ns/message" becomes "2.50
        // µs/message".
        if (value >= 1e6) return digits(value / 1e6) + " ms" + per;
        if (value >= 1e3) return digits(value / 1e3) + " µs" + per;
        return digits(value) + " ns" + per;
    }
    if (unit == "bytes") return digits(value) + " B";
    return digits(value) + " " + unit;
}

std::string formatRatio(double ratio) { return digits(ratio) + "×"; }

// The contenders take turns within each repetition instead of running all their repetitions in a
// row, so a slow change in the machine's speed falls on all of them alike.
std::vector<Result> runAll(const std::vector<Workload>& workloads, int repetitions) {
    std::vector<Result> results;
    for (const Workload& workload : workloads) {
        Result result{workload.name, workload.unit, workload.higherIsBetter, {}, {}};
        for (const Contender& c : workload.contenders) result.contenders.push_back(c.name);
        result.values.resize(workload.contenders.size());
        // A workload's own repetition count wins over the general one; 0 means it has none.
        const int reps = workload.repetitions > 0 ? workload.repetitions : repetitions;
        for (int rep = 0; rep < reps; ++rep) {
            for (std::size_t i = 0; i < workload.contenders.size(); ++i) {
                result.values[i].push_back(workload.contenders[i].run());
            }
        }
        // Progress goes to standard error, so it does not mix with the table on standard output.
        std::fprintf(stderr, "  %-28s done\n", workload.name.c_str());
        results.push_back(std::move(result));
    }
    return results;
}

// Contenders may differ from one workload to the next. The columns are the union of them, and a
// workload without a given contender shows a dash there.
void printTable(const std::vector<Result>& results) {
    // One column per contender, in the order they first appear.
    std::vector<std::string> columns;
    for (const Result& r : results) {
        // Starts at 1 because the reference has a column of its own, printed first.
        for (std::size_t i = 1; i < r.contenders.size(); ++i) {
            if (std::find(columns.begin(), columns.end(), r.contenders[i]) == columns.end())
                columns.push_back(r.contenders[i]);
        }
    }
    // The heading takes the reference's name from the first result, so the same contender should
    // come first in all of them. Each result needs at least one contender.
    const std::string ours = results.empty() ? "ours" : results.front().contenders.front();
    std::printf(
        "\nMedians; in brackets the advantage of %s over each contender: their cost over its, or its\n"
        "rate over theirs, so higher is better and 1× is even.\n\n| workload | %s |",
        ours.c_str(), ours.c_str());
    for (const std::string& c : columns) std::printf(" %s |", c.c_str());
    std::printf("\n|---|---:|");
    for (std::size_t c = 0; c < columns.size(); ++c) std::printf("---:|");
    std::printf("\n");
    for (const Result& r : results) {
        std::printf("| %s | %s |", r.name.c_str(), formatQuantity(median(r.values[0]), r.unit).c_str());
        for (const std::string& c : columns) {
            const auto at = std::find(r.contenders.begin() + 1, r.contenders.end(), c);
            if (at == r.contenders.end()) {
                std::printf(" – |");
                continue;
            }
            // Counted from the start of the list, not from where the search began, so that it also
            // indexes `values`.
            const std::size_t i = static_cast<std::size_t>(at - r.contenders.begin());
            std::printf(" %s (%s) |", formatQuantity(median(r.values[i]), r.unit).c_str(),
                        formatRatio(advantage(r, i)).c_str());
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

void printCurves(const std::vector<Curve>& curves) {
    for (const Curve& curve : curves) {
        std::printf("\n%s (%s, by %s):\n", curve.name.c_str(), curve.unit.c_str(), curve.xLabel.c_str());
        for (const Series& series : curve.series) {
            std::printf("  %-28s", series.name.c_str());
            // A curve's unit may carry a remark after a space: "ns/match of a depth-8 topic" is
            // cut to "ns/match" for the numbers. Without a space, find gives npos and the whole
            // unit stays.
            const std::string unit = curve.unit.substr(0, curve.unit.find(' '));
            for (const auto& [x, y] : series.points)
                std::printf("  %s: %s", x == std::floor(x) ? digits(std::floor(x) + 0.0).c_str() : digits(x).c_str(),
                            formatQuantity(y, unit).c_str());
            std::printf("\n");
        }
    }
    std::fflush(stdout);
}

// Returns the number of goals missed. Goals that are not judged do not count as missed, so a quick
// run returns 0.
int printGoals(const std::vector<Goal>& goals, bool judged) {
    int met = 0;
    int missed = 0;
    int unjudged = 0;
    std::printf("\n| goal | this run | target | verdict |\n|---|---:|---:|---|\n");
    for (const Goal& g : goals) {
        const auto show = [&](double v) { return g.unit == "×" ? formatRatio(v) : formatQuantity(v, g.unit); };
        // Stays in place when the value was measured but the run is not judged.
        const char* verdict = "not judged: a quick run";
        // Tested first, so an unmeasured value is never taken as meeting an upper limit, which 0
        // otherwise would.
        if (g.value == 0) {
            verdict = "not judged: not measured here";
            ++unjudged;
        } else if (!judged) {
            ++unjudged;
        } else if (g.atMost ? g.value <= g.target : g.value >= g.target) {
            // A value exactly on the target counts as met, in either direction.
            verdict = "met";
            ++met;
        } else {
            verdict = "NOT MET";
            ++missed;
        }
        std::printf("| %s | %s | %s %s | %s |\n", g.what.c_str(), g.value == 0 ? "–" : show(g.value).c_str(),
                    g.atMost ? "≤" : "≥", show(g.target).c_str(), verdict);
    }
    if (judged) {
        std::printf("\nGoals: %d met, %d not met, %d not judged.\n", met, missed, unjudged);
    } else {
        std::printf(
            "\nGoals: not judged (a quick run has too few messages and repetitions to judge by; run without "
            "--quick).\n");
    }
    std::fflush(stdout);
    return missed;
}

namespace {

// Numbers go out with the stream's default six significant digits, so 1234567 is written as
// 1.23457e+06, which is still valid JSON.
void writeList(std::ostream& out, const std::vector<double>& values) {
    out << '[';
    for (std::size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
    out << ']';
}

// Cuts at the last dot: "bench-bridge-results.json" gives "bench-bridge-results". A path without a
// dot is used whole.
std::string stemOf(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(0, dot);
}

}  // namespace

// Writes the JSON file and, beside it, one data file per curve and one for the comparison. Names,
// units and labels are written unescaped, so they must not contain quotes or backslashes.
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
            // Left out for the reference itself and where advantage found nothing to compare, so a
            // reader must expect the key to be absent.
            if (i > 0 && advantage(r, i) != 0) out << ", \"advantage\": " << advantage(r, i);
            out << '}';
        }
        // JSON allows no comma after the last element, so one is written only while more follow.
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
        // The curve's name becomes part of the file name, as in
        // "bench-matching-results-matching_by_depth.dat", so it has to be fit for one.
        std::ofstream data(stem + "-" + curve.name + ".dat");
        data << "# " << curve.name << ": " << curve.unit << " by " << curve.xLabel << '\n';
        for (const Series& series : curve.series) {
            data << '"' << series.name << "\" \"\"\n";
            for (const auto& [x, y] : series.points) data << x << ' ' << y << '\n';
            // Gnuplot starts a new index after two blank lines; a single one would only break the
            // line within the same block.
            data << "\n\n";
        }
    }
    // Gathered in the same way as in printTable, so both show the contenders in the same order.
    std::vector<std::string> columns;
    for (const Result& r : results) {
        for (std::size_t i = 1; i < r.contenders.size(); ++i) {
            if (std::find(columns.begin(), columns.end(), r.contenders[i]) == columns.end())
                columns.push_back(r.contenders[i]);
        }
    }
    std::ofstream comparison(stem + "-comparison.dat");
    comparison << "workload";
    for (const std::string& c : columns) comparison << ' ' << c;
    comparison << '\n';
    for (const Result& r : results) {
        // A workload with the reference alone has nothing to compare and would give a row of
        // dashes.
        if (r.contenders.size() < 2) continue;
        comparison << r.name;
        for (const std::string& c : columns) {
            const auto at = std::find(r.contenders.begin() + 1, r.contenders.end(), c);
            const double a =
                at == r.contenders.end() ? 0 : advantage(r, static_cast<std::size_t>(at - r.contenders.begin()));
            // The dash holds the place of a missing value; leaving it out would shift the later
            // columns to the left.
            if (a == 0)
                comparison << " -";
            else
                comparison << ' ' << a;
        }
        comparison << '\n';
    }
    std::fprintf(stderr, "figures written to %s (and %s-*.dat)\n", path.c_str(), stem.c_str());
}

// Unlike paced, it needs a rate above 0 and sends the first message one period after the start.
// Due times build on each other and not on the current time, so after a delay the sends catch up.
void sendPaced(long messages, double rate, const std::function<void(const char* stamp)>& send) {
    const auto period = std::chrono::nanoseconds(static_cast<long>(1e9 / rate));
    auto next = Clock::now();
    // Sixteen hexadecimal digits and the closing NUL. LatencyProbe reads the stamp back in base
    // 16.
    char stamp[17];
    for (long i = 0; i < messages; ++i) {
        next += period;
        std::this_thread::sleep_until(next);
        // Taken after the sleep, just before the send. The buffer is overwritten on the next
        // round, so `send` must not keep the pointer.
        std::snprintf(stamp, sizeof stamp, "%016llx", static_cast<unsigned long long>(nowNanoseconds()));
        send(stamp);
    }
}

// Does not return, so callers such as runPair may go on as if their check had passed. Locals of
// the calling functions are not destroyed on the way out.
void fail(const std::string& why) {
    std::fprintf(stderr, "benchmark failed: %s\n", why.c_str());
    std::exit(1);
}

}  // namespace tmbbench
