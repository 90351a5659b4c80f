// Prints Google Benchmark's own lines while the cases run, then one table of
// work, size, the three sides and their ratios, as bench/README.md shows it.
#include "table_reporter.h"

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace velto_bench {

namespace {

// main sets these three flags from the command line before it measures or registers, so code that
// asks through the accessors earlier, such as a static initialiser, gets the defaults.
bool smoke = false;
bool large = false;
bool peaks = true;
// Filled by add_peak_row in call order; Finalize prints them in that order, unsorted, and leaves
// the table out when there are none.
std::vector<PeakRow> peak_rows;

// The machine's load and the time, as the closing note of a run cites them.
std::string load_text() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    char when[32] = "";
    const time_t now = time(nullptr);
    struct tm calendar = {};
    gmtime_r(&now, &calendar);
    strftime(when, sizeof when, "%H:%M:%S UTC", &calendar);
    // A file that cannot be opened or read leaves the strings empty, so the load becomes "unknown"
    // while the time is still given.
    return one.empty() ? std::string("unknown at ") + when
                       : one + " " + five + " " + fifteen + " at " + when;
}
std::string load_at_start;

// What the bare side of a row does, and whether it is like for like: the
// plug-in's caches set against the same on the bare side.
const char* bare_of(const std::string& work) {
    // rfind from position 0 can match only at the very start, so this is a prefix test that does
    // not search the rest of the name.
    const auto starts = [&work](const char* prefix) { return work.rfind(prefix, 0) == 0; };
    const bool first_call = work.find(", first call") != std::string::npos;
    // The narrower test has to come before the plain prefix: "status, first call" starts with
    // "status" too and would otherwise get the text for a repeated call.
    if (starts("status") && first_call) {
        return "the same status pass, on a repository just opened";
    } else if (starts("status")) {
        return "the whole status pass (not like for like: the plug-in's kept list serves a "
               "repeated call; see the first call)";
    } else if (starts("refresh")) {
        return "the whole status pass, no kept list (not like for like: the target is git)";
    } else if (starts("history") && first_call) {
        return "walks on a repository just opened";
    } else if (starts("history")) {
        return "keeps the walk's order while HEAD stays";
    } else if (starts("line diff")) {
        return "the index's blob against the text";
    } else if (starts("diff") && work.find("host's values") != std::string::npos) {
        // Tested before "diff, file" and "diff, commit", since a name with one of those prefixes
        // may also speak of the host's values.
        return "the same diff and patches, the result made as the host's values through its "
               "table, as the plug-in must make it";
    } else if (starts("diff, file")) {
        return "the file's filter attribute, index to working tree, the same patches";
    } else if (starts("diff, commit")) {
        return "tree to tree, the same patches";
    } else if (starts("stage all files")) {
        // Must stay ahead of "stage", which is a prefix of it.
        return "every file into one index, written once, as git add -A";
    } else if (starts("stage")) {
        return "writes the index per file (not like for like: the target is git)";
    }
    return "-";
}

// The count a size label starts with ("10k files": 10000) and its unit.
bool size_count(const std::string& size, double& count, std::string& unit) {
    // For "10k files" strtod reads 10 and leaves end at the "k"; the count becomes 10000 and the
    // unit " files", its leading space kept. A label that starts with no number leaves end where
    // it began and is refused.
    char* end = nullptr;
    count = std::strtod(size.c_str(), &end);
    if (end == size.c_str() || count <= 0) {
        return false;
    }
    if (*end == 'k') {
        count *= 1000;
        ++end;
    }
    unit = end;
    return true;
}

// Where a row goes in the table: by kind of work, then size, then work,
// whatever order the cases ran in (with interleaving, a random one).
int kind_rank(const std::string& work) {
    // The rank is the position in the list: "line diff" gives 3, "diff, file" gives 4, and a work
    // that matches none gets 6 and sorts last. Adding a kind shifts the ones after it.
    int rank = 0;
    for (const char* kind : {"status", "refresh", "history", "line diff", "diff", "stage"}) {
        if (work.rfind(kind, 0) == 0) {
            return rank;
        }
        ++rank;
    }
    return rank;
}
// A label without a count ranks 0, ahead of the counted sizes.
double size_rank(const std::string& size) {
    double count = 0;
    std::string unit;
    if (!size_count(size, count, unit)) {
        return 0;
    }
    // Megabytes become bytes, so "2 MB" ranks as 2097152. The space in " MB" is the one size_count
    // leaves in the unit.
    return unit == " MB" ? count * (1 << 20) : count;
}

// One work at one size, with the sides gathered from separate benchmark runs. A side absent from
// the map was not measured; value() reads it as 0, which the text functions print as "-".
struct Row {
    std::string work;
    std::string size;
    std::map<std::string, double> seconds; // by side
    // velto-host's rows: the same calls in this process, timed by the clock
    // in the same rounds (the like-for-like figure beside the host's).
    double in_process_clock = 0;
};

// Zero means not measured. The unit is chosen before rounding, so 0.00042 gives "420.0 us", but
// 0.00099996 gives "1000.0 us" rather than "1.00 ms".
std::string time_text(double seconds) {
    char text[32];
    if (seconds <= 0) {
        return "-";
    } else if (seconds < 1e-3) {
        std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
    } else if (seconds < 1) {
        std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    }
    return text;
}

// Needs both figures: one missing side gives "-" and the division never sees a zero.
std::string ratio_text(double over, double under) {
    if (over <= 0 || under <= 0) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", over / under);
    return text;
}

// Here only a negative figure means not measured, unlike time_text; 0 prints as "0.0 MB" and 1536
// KiB as "1.5 MB".
std::string mib_text(long kib) {
    if (kib < 0) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", kib / 1024.0);
    return text;
}

// The library hands finished runs to ReportRuns, which folds them into rows_, and calls Finalize
// after the last one, which sorts the rows and prints the tables. Both call the base class first,
// so the usual console lines stay.
class TableReporter : public benchmark::ConsoleReporter {
public:
    // No colours: the run's lines are kept in logs and closing notes.
    TableReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With --benchmark_repetitions the median stands for the case.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Failed runs and the other aggregates, such as mean and stddev, are dropped before a
            // row is made for them.
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) {
                continue;
            }
            const std::string& name = run.run_name.function_name;
            // Names are split at their last two slashes: "status/10k files/git" gives work
            // "status", size "10k files" and side "git". A slash within the work does no harm, but
            // one in the size or side would shift the split.
            const size_t side_at = name.rfind('/');
            const size_t size_at = name.rfind('/', side_at - 1);
            if (side_at == std::string::npos || size_at == std::string::npos) {
                continue;
            }
            const std::string work = name.substr(0, size_at);
            const std::string size = name.substr(size_at + 1, side_at - size_at - 1);
            const std::string side = name.substr(side_at + 1);
            Row* row = nullptr;
            for (Row& existing : rows_) {
                if (existing.work == work && existing.size == size) {
                    row = &existing;
                }
            }
            if (row == nullptr) {
                // The pointer is taken after push_back, which may move the rows, and is not kept
                // beyond this run.
                rows_.push_back(Row{work, size, {}});
                row = &rows_.back();
            }
            // With several repetitions the single runs still create the row, but only the median
            // writes a time to it.
            if (median || run.repetitions <= 1) {
                // The status list is made by the plug-in's threads too:
                // the calling thread's CPU time would leave theirs out.
                const bool by_clock = side == "git" || side == "velto-host" ||
                                      work.rfind("refresh", 0) == 0 || work.rfind("status", 0) == 0;
                // The adjusted times are per iteration in the run's own unit, so 12.3 in
                // milliseconds is divided by 1000 and stored as 0.0123 seconds. A later result for
                // the same side replaces the earlier one.
                row->seconds[side] =
                    (by_clock ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime()) /
                    benchmark::GetTimeUnitMultiplier(run.time_unit);
                const auto in_process = run.counters.find("in_process");
                if (side == "velto-host" && in_process != run.counters.end()) {
                    row->in_process_clock = in_process->second;
                }
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        // Sorting comes before the printing because the tables that follow walk rows_ in this
        // order. Being stable, the sort leaves rows that tie on all three keys in the order they
        // arrived.
        std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
            const int a_kind = kind_rank(a.work), b_kind = kind_rank(b.work);
            if (a_kind != b_kind) {
                return a_kind < b_kind;
            }
            const double a_size = size_rank(a.size), b_size = size_rank(b.size);
            return a_size != b_size ? a_size < b_size : a.work < b.work;
        });
        std::printf("\nLoad (/proc/loadavg: 1, 5, 15 minutes): %s at the start, %s at the end.\n",
                    load_at_start.c_str(), load_text().c_str());
        std::printf("\n| work | size | plug-in | bare libgit2 | git | floor | plug-in / libgit2 | "
                    "plug-in / git | plug-in / floor | bare libgit2 / floor | bare libgit2 "
                    "|\n|---|---|---|---|---|---|---|---|---|---|---|\n");
        for (const Row& row : rows_) {
            if (row.seconds.count("velto-host")) {
                continue;
            }
            const double plugin = value(row, "plug-in");
            const double bare = value(row, "libgit2");
            const double git = value(row, "git");
            const double floor = value(row, "floor");
            // For these works "n/a" says that a floor does not apply, whereas "-" elsewhere says
            // that it was not measured.
            const bool no_floor = row.work == "line diff" || row.work.rfind("stage", 0) == 0;
            std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
                        row.work.c_str(), row.size.c_str(), time_text(plugin).c_str(),
                        time_text(bare).c_str(), time_text(git).c_str(),
                        no_floor ? "n/a" : time_text(floor).c_str(),
                        ratio_text(plugin, bare).c_str(), ratio_text(plugin, git).c_str(),
                        ratio_text(plugin, floor).c_str(), ratio_text(bare, floor).c_str(),
                        bare_of(row.work));
        }
        print_scaling();
        // The heading waits for the first matching row, so a run without velto-host cases prints
        // no empty table.
        bool header = false;
        for (const Row& row : rows_) {
            if (!row.seconds.count("velto-host")) {
                continue;
            }
            if (!header) {
                std::printf("\n| through velto-host | output | size | in-process (CPU) | "
                            "in-process, same rounds (clock) | velto-host, per call | velto-host "
                            "/ in-process (clock) |\n|---|---|---|---|---|---|---|\n");
                header = true;
            }
            // "status via velto-host --json" is cut to "status", the name its plain row goes by.
            // Without " via " find returns npos and the whole name is kept.
            const std::string work = row.work.substr(0, row.work.find(" via "));
            const bool json = row.work.find("--json") != std::string::npos;
            // Stays 0, shown as "-", when the plain case was not part of the run.
            double in_process = 0;
            for (const Row& other : rows_) {
                if (other.work == work && other.size == row.size) {
                    in_process = value(other, "plug-in");
                }
            }
            const double host = value(row, "velto-host");
            std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", work.c_str(),
                        json ? "--json" : "text", row.size.c_str(), time_text(in_process).c_str(),
                        time_text(row.in_process_clock).c_str(), time_text(host).c_str(),
                        ratio_text(host, row.in_process_clock).c_str());
        }
        if (!peak_rows.empty()) {
            std::printf("\n| peak memory of one call | size | plug-in | bare libgit2 | git "
                        "(whole process) | plug-in / libgit2 |\n|---|---|---|---|---|---|\n");
            for (const PeakRow& row : peak_rows) {
                std::printf("| %s | %s | %s | %s | %s | %s |\n", row.work.c_str(), row.size.c_str(),
                            mib_text(row.plugin_kib).c_str(), mib_text(row.libgit2_kib).c_str(),
                            mib_text(row.git_kib).c_str(),
                            ratio_text(double(row.plugin_kib), double(row.libgit2_kib)).c_str());
            }
        }
        // Puts the tables out before main goes on to unload the plug-in.
        std::fflush(stdout);
    }

private:
    // Per-item time at a work's largest size over that at its smallest (of
    // the same unit): 1 is linear; the fixed cost of a call pulls it below
    // 1, a "max 10" row shows the same commits at every size.
    void print_scaling() const {
        // Tries each row as the smallest of its work and unit, and drops it when another row is as
        // small or smaller, so a work gets at most one line per unit. A work with a single size
        // gets none.
        bool header = false;
        for (size_t first = 0; first < rows_.size(); ++first) {
            const Row& smallest = rows_[first];
            double small_count = 0;
            std::string unit;
            if (!size_count(smallest.size, small_count, unit) ||
                smallest.seconds.count("velto-host")) {
                continue;
            }
            const Row* largest = nullptr;
            double large_count = small_count;
            bool is_smallest = true;
            for (const Row& other : rows_) {
                double count = 0;
                std::string other_unit;
                if (&other == &smallest || other.work != smallest.work ||
                    !size_count(other.size, count, other_unit) || other_unit != unit) {
                    continue;
                }
                is_smallest = is_smallest && count > small_count;
                if (count > large_count) {
                    large_count = count;
                    largest = &other;
                }
            }
            if (!is_smallest || largest == nullptr) {
                continue;
            }
            if (!header) {
                std::printf("\nScaling: time per item at the largest size over that at the "
                            "smallest (1.00 is linear; below 1 the call's fixed cost shows)."
                            "\n\n| work | sizes | plug-in | bare libgit2 | git | floor "
                            "|\n|---|---|---|---|---|---|\n");
                header = true;
            }
            // With 10 ms at 1k files and 60 ms at 10k files, the time per file falls from 10 us to
            // 6 us and this gives "0.60". An unmeasured side stays 0 after the division and comes
            // out as "-".
            const auto scaled = [&](const char* side) {
                return ratio_text(value(*largest, side) / large_count,
                                  value(smallest, side) / small_count);
            };
            std::printf("| %s | %s to %s | %s | %s | %s | %s |\n", smallest.work.c_str(),
                        smallest.size.c_str(), largest->size.c_str(), scaled("plug-in").c_str(),
                        scaled("libgit2").c_str(), scaled("git").c_str(), scaled("floor").c_str());
        }
    }

    static double value(const Row& row, const char* side) {
        // find leaves the row as it is; operator[] would add the missing side, and the velto-host
        // checks go by which sides are present.
        const auto found = row.seconds.find(side);
        return found == row.seconds.end() ? 0 : found->second;
    }

    std::vector<Row> rows_;
};

} // namespace

bool smoke_run() {
    return smoke;
}
bool large_run() {
    return large;
}
bool peaks_wanted() {
    return peaks;
}
// Has to be called before Finalize runs, or the row is not printed.
void add_peak_row(const PeakRow& row) {
    peak_rows.push_back(row);
}

} // namespace velto_bench

int main(int argc, char** argv) {
    // Takes what is not ours, argv[0] included, since Initialize expects the program's name first.
    // Our own flags must not reach the library, which would report them as unrecognized.
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            velto_bench::smoke = true;
        } else if (std::strcmp(argv[i], "--large") == 0) {
            velto_bench::large = true;
        } else if (std::strcmp(argv[i], "--no-peak") == 0) {
            velto_bench::peaks = false;
        } else {
            rest.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(rest.size());
    // Removes the flags the library knows and lowers count to match, so what is left beyond the
    // program's name is an error.
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) {
        return 2;
    }
    // Read before the peaks are measured, so that the figure shows the machine before this run
    // adds its own work.
    velto_bench::load_at_start = velto_bench::load_text();
    std::printf("Load (/proc/loadavg: 1, 5, 15 minutes): %s at the start.\n",
                velto_bench::load_at_start.c_str());
    std::fflush(stdout);
    velto_bench::measure_peaks();
    velto_bench::register_cases();
    velto_bench::TableReporter reporter;
    // Returns only after the reporter's Finalize, so the tables are complete before the plug-in
    // goes.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The plug-in goes before the program's statics do: those that its
    // loading made (its own, the host's values it holds) are destroyed first
    // at exit, and unloading it after them ran its teardown on freed memory.
    velto_bench::unload_plugin();
    benchmark::Shutdown();
    return 0;
}
