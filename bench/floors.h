// The floor of a row: the least any correct implementation of the work must
// do, timed on the row's repository beside the plug-in and bare libgit2, so
// that the table shows how far each side is from it. Each floor is a case
// body; the set-up it needs (the list of tracked files, of commits, the two
// texts of a diff) is made before its rounds, outside the timing.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <functional>

namespace velto_bench {

using FloorBody = std::function<void(benchmark::State&)>;

// Status without a change monitor: one thread, an `lstat` of every file the
// index tracks and a `readdir` of every folder of the working tree (.git
// left out). `project` gives the repository when the case runs.
FloorBody status_floor(std::function<std::filesystem::path()> project);

// History: every commit the call shows read from the object database once
// (`git_odb_read`, the object inflated, nothing parsed), `max_commits` + 1
// of them or all that HEAD reaches, on an object database opened afresh
// before each round, so that no cache of an earlier round serves it.
FloorBody history_floor(int commits, int64_t max_commits);

// A diff of one file: the two texts read (the index's blob and the working
// file, or the blobs of the commit and its parent) and libgit2's xdiff run
// on them with the row's options, every line visited. What is left out is
// the lookup of what changed (the index against the tree, the two trees).
FloorBody file_diff_floor();
FloorBody commit_diff_floor();

} // namespace velto_bench
