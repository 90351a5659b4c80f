// The run's options and the table it ends with.
#pragma once

#include <string>

namespace velto_bench {

// --smoke: the smallest size of each case, one iteration each.
bool smoke_run();
// --large: the 100k sizes and the staging of a whole 20k-file tree too.
bool large_run();
// --no-peak: skip the peak-memory measurements.
bool peaks_wanted();

struct PeakRow {
    std::string work;
    std::string size;
    long plugin_kib;
    long libgit2_kib;
    long git_kib;
};
void add_peak_row(const PeakRow& row);

// Defined with the cases.
void register_cases();
void measure_peaks();

} // namespace velto_bench
