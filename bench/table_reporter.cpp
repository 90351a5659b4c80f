// Prints Google Benchmark's own lines while the cases run, then one table of
// work, size, the three sides and their ratios, as bench/README.md shows it.
#include "table_reporter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace velto_bench {

namespace {

bool smoke = false;
bool large = false;
bool peaks = true;
std::vector<PeakRow> peak_rows;

struct Row {
    std::string work;
    std::string size;
    std::map<std::string, double> seconds; // by side
};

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

std::string ratio_text(double over, double under) {
    if (over <= 0 || under <= 0) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", over / under);
    return text;
}

std::string mib_text(long kib) {
    if (kib < 0) {
        return "-";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", kib / 1024.0);
    return text;
}

class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With --benchmark_repetitions the median stands for the case.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) {
                continue;
            }
            const std::string& name = run.run_name.function_name;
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
                rows_.push_back(Row{work, size, {}});
                row = &rows_.back();
            }
            if (median || run.repetitions <= 1) {
                const bool by_clock =
                    side == "git" || side == "velto-host" || work.rfind("refresh", 0) == 0;
                row->seconds[side] =
                    (by_clock ? run.GetAdjustedRealTime() : run.GetAdjustedCPUTime()) /
                    benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n| work | size | plug-in | bare libgit2 | git | plug-in / libgit2 | "
                    "plug-in / git |\n|---|---|---|---|---|---|---|\n");
        for (const Row& row : rows_) {
            if (row.seconds.count("velto-host")) {
                continue;
            }
            const double plugin = value(row, "plug-in");
            const double bare = value(row, "libgit2");
            const double git = value(row, "git");
            std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", row.work.c_str(),
                        row.size.c_str(), time_text(plugin).c_str(), time_text(bare).c_str(),
                        time_text(git).c_str(), ratio_text(plugin, bare).c_str(),
                        ratio_text(plugin, git).c_str());
        }
        bool header = false;
        for (const Row& row : rows_) {
            if (!row.seconds.count("velto-host")) {
                continue;
            }
            if (!header) {
                std::printf("\n| through velto-host | output | size | in-process | velto-host, "
                            "per call | velto-host / in-process |\n|---|---|---|---|---|---|\n");
                header = true;
            }
            const std::string work = row.work.substr(0, row.work.find(" via "));
            const bool json = row.work.find("--json") != std::string::npos;
            double in_process = 0;
            for (const Row& other : rows_) {
                if (other.work == work && other.size == row.size) {
                    in_process = value(other, "plug-in");
                }
            }
            const double host = value(row, "velto-host");
            std::printf("| %s | %s | %s | %s | %s | %s |\n", work.c_str(), json ? "--json" : "text",
                        row.size.c_str(), time_text(in_process).c_str(), time_text(host).c_str(),
                        ratio_text(host, in_process).c_str());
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
        std::fflush(stdout);
    }

private:
    static double value(const Row& row, const char* side) {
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
void add_peak_row(const PeakRow& row) {
    peak_rows.push_back(row);
}

} // namespace velto_bench

int main(int argc, char** argv) {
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
    benchmark::Initialize(&count, rest.data());
    if (benchmark::ReportUnrecognizedArguments(count, rest.data())) {
        return 2;
    }
    velto_bench::measure_peaks();
    velto_bench::register_cases();
    velto_bench::TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
