// Which elements of an array a gather copies, and how many times each: the
// memory reckoning of filter and take walks these runs instead of rows.
//
// Rows of a dense union may all point at one element of its child, and a
// take may name one row many times. Walked row by row, the subtree under
// such an element would be walked once per row, in time quadratic in the
// batch. As runs, every element an array gathers is counted once with the
// number of times it is gathered, and each array of a batch is walked once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tolvane {

// Elements [begin, end) of an array (counted from its offset), each
// gathered `times` times.
struct GatherRun {
  int64_t begin = 0;
  int64_t end = 0;
  uint64_t times = 0;

  bool operator==(const GatherRun&) const = default;
};

// Adds `run` to `runs`: to the last run's times where it covers the same
// elements, to its end where it continues it the same number of times.
// An empty run adds nothing.
void append_run(std::vector<GatherRun>& runs, GatherRun run);

// Makes `runs` sorted and disjoint: each element is covered by one run
// whose times are the sum of the times of the runs that covered it
// (saturating). Runs already sorted and disjoint are left as they are.
void merge_runs(std::vector<GatherRun>& runs);

// The runs of `rows` (row numbers, in any order, a row possibly more than
// once): sorted and disjoint, each row gathered as many times as named.
std::vector<GatherRun> runs_of_rows(std::span<const uint64_t> rows);

}  // namespace tolvane
