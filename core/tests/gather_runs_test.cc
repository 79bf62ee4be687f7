/*
 * Tests three ways of building `GatherRun` lists, where each run is a half-open range `[begin,
 * end)` of elements counted `times` times. `merge_runs` is checked in place against fixed cases:
 * it sorts, splits overlaps and adds their times, joins touching runs with equal times, and
 * saturates at `UINT64_MAX`. `append_run` and `runs_of_rows` are checked directly. `text_of`
 * prints runs so a failure shows them.
 */
#include "gather_runs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {
namespace {

// Writes each run as `[begin,end)xtimes` followed by a space, for failure messages.
std::string text_of(const std::vector<GatherRun>& runs) {
  std::string text;
  for (const GatherRun& run : runs) {
    text += "[" + std::to_string(run.begin) + "," + std::to_string(run.end) + ")x" +
            std::to_string(run.times) + " ";
  }
  return text;
}

// `runs` is the input to `merge_runs`, and `merged` is what it must leave behind.
struct MergeCase {
  std::string name;
  std::vector<GatherRun> runs;
  std::vector<GatherRun> merged;
};

const std::vector<MergeCase>& merge_cases() {
  static const std::vector<MergeCase> cases = {
      {"sorted and disjoint stay", {{0, 2, 1}, {5, 9, 3}}, {{0, 2, 1}, {5, 9, 3}}},
      {"unsorted are sorted", {{5, 9, 3}, {0, 2, 1}}, {{0, 2, 1}, {5, 9, 3}}},
      {"one element named thrice", {{4, 5, 1}, {4, 5, 1}, {4, 5, 1}}, {{4, 5, 3}}},
      {"overlaps are summed where they overlap",
       {{0, 10, 1}, {5, 15, 2}},
       {{0, 5, 1}, {5, 10, 3}, {10, 15, 2}}},
      {"a run inside another", {{0, 10, 1}, {3, 4, 5}}, {{0, 3, 1}, {3, 4, 6}, {4, 10, 1}}},
      {"equal sums meeting become one run", {{0, 4, 2}, {4, 8, 1}, {4, 8, 1}}, {{0, 8, 2}}},
      {"a gap stays a gap", {{6, 8, 1}, {0, 2, 1}, {0, 2, 1}}, {{0, 2, 2}, {6, 8, 1}}},
      {"times beyond a u64 saturate", {{0, 1, UINT64_MAX}, {0, 1, 2}}, {{0, 1, UINT64_MAX}}},
  };
  return cases;
}

TEST(GatherRuns, MergeSumsTheTimesOfEveryElement) {
  for (const MergeCase& merge : merge_cases()) {
    SCOPED_TRACE(merge.name);
    // This is a copy, because `merge_runs` rewrites its argument and the cases are static const.
    std::vector<GatherRun> runs = merge.runs;
    merge_runs(runs);
    EXPECT_EQ(runs, merge.merged) << text_of(runs);
  }
}

TEST(GatherRuns, AppendExtendsTheRunItContinues) {
  std::vector<GatherRun> runs;
  append_run(runs, {0, 2, 1});
  append_run(runs, {2, 3, 1});  // continues [0, 2) once more
  // An empty range adds no run.
  append_run(runs, {3, 3, 1});  // empty
  append_run(runs, {3, 4, 2});  // other times
  append_run(runs, {7, 9, 2});  // after a gap
  // The same range as the last run adds its times to it: 2 + 5 = 7.
  append_run(runs, {7, 9, 5});  // the same elements again
  EXPECT_EQ(runs, (std::vector<GatherRun>{{0, 3, 1}, {3, 4, 2}, {7, 9, 7}})) << text_of(runs);
}

TEST(GatherRuns, RowsInAnyOrderCountEachRowAsOftenAsNamed) {
  const std::vector<uint64_t> rows = {9, 3, 4, 3, 5, 9, 0};
  // Row 3 is named twice and 9 twice, so each gets `times` 2. Rows 4 and 5 are adjacent and each
  // named once, so they join into `[4,6)`.
  EXPECT_EQ(runs_of_rows(rows), (std::vector<GatherRun>{{0, 1, 1}, {3, 4, 2}, {4, 6, 1}, {9, 10, 2}}))
      << text_of(runs_of_rows(rows));
  const std::vector<uint64_t> ascending = {2, 3, 4, 8};
  EXPECT_EQ(runs_of_rows(ascending), (std::vector<GatherRun>{{2, 5, 1}, {8, 9, 1}}));
  EXPECT_TRUE(runs_of_rows({}).empty());
}

}  // namespace
}  // namespace tolvane
