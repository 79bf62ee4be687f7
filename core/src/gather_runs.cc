#include "gather_runs.h"

#include <algorithm>

#include "u64_values.h"

namespace tolvane {

namespace {

bool sorted_and_disjoint(std::span<const GatherRun> runs) {
  for (size_t i = 1; i < runs.size(); ++i) {
    if (runs[i].begin < runs[i - 1].end) return false;
  }
  return true;
}

// Where a run starts or ends: the times gathered change by `times` there.
struct RunEdge {
  int64_t at = 0;
  uint64_t times = 0;
  bool starts = false;
};

// The runs of `runs`, which may overlap, summed where they do.
std::vector<GatherRun> summed_runs(std::span<const GatherRun> runs) {
  std::vector<RunEdge> edges;
  edges.reserve(2 * runs.size());
  for (const GatherRun& run : runs) {
    edges.push_back({run.begin, run.times, true});
    edges.push_back({run.end, run.times, false});
  }
  std::sort(edges.begin(), edges.end(),
            [](const RunEdge& a, const RunEdge& b) { return a.at < b.at; });
  // Up to 2^64 runs of up to 2^64 times each: the sum is held exactly.
  unsigned __int128 times = 0;
  std::vector<GatherRun> summed;
  size_t i = 0;
  while (i < edges.size()) {
    const int64_t at = edges[i].at;
    for (; i < edges.size() && edges[i].at == at; ++i) {
      if (edges[i].starts) {
        times += edges[i].times;
      } else {
        times -= edges[i].times;
      }
    }
    if (times == 0 || i == edges.size()) continue;
    const uint64_t held = times > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(times);
    append_run(summed, {at, edges[i].at, held});
  }
  return summed;
}

}  // namespace

void append_run(std::vector<GatherRun>& runs, GatherRun run) {
  if (run.end <= run.begin || run.times == 0) return;
  if (!runs.empty()) {
    GatherRun& last = runs.back();
    // Consecutive rows of a union often point at one element: they add up
    // here, with no run of their own to sort later.
    if (last.begin == run.begin && last.end == run.end) {
      last.times = saturating_add(last.times, run.times);
      return;
    }
    if (last.end == run.begin && last.times == run.times) {
      last.end = run.end;
      return;
    }
  }
  runs.push_back(run);
}

void merge_runs(std::vector<GatherRun>& runs) {
  if (sorted_and_disjoint(runs)) return;
  std::sort(runs.begin(), runs.end(),
            [](const GatherRun& a, const GatherRun& b) { return a.begin < b.begin; });
  if (sorted_and_disjoint(runs)) return;
  runs = summed_runs(runs);
}

std::vector<GatherRun> runs_of_rows(std::span<const uint64_t> rows) {
  // Rows sorted by a column come in any order: they are counted from a
  // sorted copy, which costs 8 bytes a row where runs would cost 24.
  std::vector<uint64_t> sorted;
  if (!std::is_sorted(rows.begin(), rows.end())) {
    sorted.assign(rows.begin(), rows.end());
    std::sort(sorted.begin(), sorted.end());
    rows = sorted;
  }
  std::vector<GatherRun> runs;
  size_t i = 0;
  while (i < rows.size()) {
    size_t j = i + 1;
    while (j < rows.size() && rows[j] == rows[i]) ++j;
    const auto row = static_cast<int64_t>(rows[i]);
    append_run(runs, {row, row + 1, static_cast<uint64_t>(j - i)});
    i = j;
  }
  return runs;
}

}  // namespace tolvane
