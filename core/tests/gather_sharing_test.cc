// Rows of a dense union that point at one element of its child: the
// gather copies that element once for each row, and the reckoning must
// count it so without walking it once for each row.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <arrow/api.h>
#include <arrow/array/concatenate.h>

#include "gather_memory.h"
#include "gather_test_util.h"

namespace tolvane {
namespace {

using namespace gather_testing;

// One element whose walk covers `n` items, by the layouts a walk goes
// through: lists with nulls at the bottom, or a union walked row by row.
using ElementOf = std::function<std::shared_ptr<arrow::Array>(int64_t n)>;

const std::vector<std::pair<std::string, ElementOf>>& shared_elements() {
  static const std::vector<std::pair<std::string, ElementOf>> elements = {
      {"list<list<int64>>", [](int64_t n) { return one_list_of(lists_with_nulls(n)); }},
      {"large_list<list<int64>>",
       [](int64_t n) {
         arrow::Int64Builder offsets;
         EXPECT_TRUE(offsets.AppendValues({0, n}).ok());
         return std::static_pointer_cast<arrow::Array>(
             arrow::LargeListArray::FromArrays(*offsets.Finish().ValueOrDie(), *lists_with_nulls(n))
                 .ValueOrDie());
       }},
      {"map<int64, list<int64>>",
       [](int64_t n) {
         auto offsets = int32_values({0, static_cast<int32_t>(n)});
         return arrow::MapArray::FromArrays(offsets, int64_values(n), lists_with_nulls(n))
             .ValueOrDie();
       }},
      {"fixed_size_list<list<int64>, n>",
       [](int64_t n) {
         return arrow::FixedSizeListArray::FromArrays(lists_with_nulls(n), static_cast<int32_t>(n))
             .ValueOrDie();
       }},
      {"struct<list<list<int64>>>",
       [](int64_t n) {
         return std::static_pointer_cast<arrow::Array>(
             arrow::StructArray::Make({one_list_of(lists_with_nulls(n))}, {"a"}).ValueOrDie());
       }},
      {"list<struct<list<int64>>>",
       [](int64_t n) {
         return one_list_of(arrow::StructArray::Make({lists_with_nulls(n)}, {"a"}).ValueOrDie());
       }},
      {"list<sparse_union<list<int64>>>",
       [](int64_t n) {
         return one_list_of(
             arrow::SparseUnionArray::Make(*int8_zeros(n), {lists_with_nulls(n)}).ValueOrDie());
       }},
      {"list<dense_union<int64>>",
       [](int64_t n) {
         std::vector<int32_t> offsets(static_cast<size_t>(n));
         for (int64_t i = 0; i < n; ++i) offsets[static_cast<size_t>(i)] = static_cast<int32_t>(i);
         return one_list_of(arrow::DenseUnionArray::Make(*int8_zeros(n), *int32_values(offsets),
                                                          {int64_values(n)})
                                .ValueOrDie());
       }},
  };
  return elements;
}

// `rows` rows, each pointing at its own copy of the element.
std::shared_ptr<arrow::Array> rows_with_copies(const std::shared_ptr<arrow::Array>& element,
                                               int64_t rows) {
  auto copies = arrow::Concatenate(arrow::ArrayVector(static_cast<size_t>(rows), element)).ValueOrDie();
  std::vector<int32_t> offsets(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) offsets[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  return union_over(copies, offsets);
}

// `rows` rows that point in turn at two copies of the element.
std::shared_ptr<arrow::Array> rows_alternating(const std::shared_ptr<arrow::Array>& element,
                                               int64_t rows) {
  auto two = arrow::Concatenate({element, element}).ValueOrDie();
  std::vector<int32_t> offsets(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) offsets[static_cast<size_t>(i)] = static_cast<int32_t>(i % 2);
  return union_over(two, offsets);
}

std::vector<uint64_t> every_row(int64_t rows) {
  std::vector<uint64_t> out(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) out[static_cast<size_t>(i)] = static_cast<uint64_t>(i);
  return out;
}

// Rows that share an element gather it once for each row: they cost what
// rows pointing at copies of it cost, in filter and in take (which names
// each row twice here, once in reverse), and at least what Arrow holds.
TEST(GatherSharing, RowsSharingAnElementCostWhatCopiesCost) {
  constexpr int64_t kRows = 24;
  constexpr int64_t kItems = 40;
  for (const auto& [name, element_of] : shared_elements()) {
    SCOPED_TRACE(name);
    auto element = element_of(kItems);
    auto shared = batch_of(rows_sharing(element, kRows));
    auto copies = batch_of(rows_with_copies(element, kRows));
    ASSERT_TRUE(shared->ValidateFull().ok()) << shared->ValidateFull().ToString();
    ASSERT_TRUE(copies->ValidateFull().ok()) << copies->ValidateFull().ToString();
    auto mask = mask_keeping(kRows, every_row(kRows));
    EXPECT_EQ(filter_gather_bytes(*shared, *mask), filter_gather_bytes(*copies, *mask));
    std::vector<uint64_t> rows = every_row(kRows);
    rows.insert(rows.begin(), rows.rbegin(), rows.rend());
    EXPECT_EQ(take_gather_bytes(*shared, rows), take_gather_bytes(*copies, rows));
    EXPECT_GE(take_gather_bytes(*shared, rows), measured_take(shared, rows));
  }
}

// The least time of a few reckonings of `batch`, filtered whole.
double reckoning_seconds(const arrow::RecordBatch& batch) {
  auto mask = mask_keeping(batch.num_rows(), every_row(batch.num_rows()));
  double least = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_GT(filter_gather_bytes(batch, *mask), 0u);
    least = std::min(least, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return least;
}

// Each array is walked once, whatever number of rows share its elements:
// eight times the rows and items take about eight times as long (a walk
// per row would take 64 times), whether the rows that share an element
// come together or in turn with others.
TEST(GatherSharing, RowsSharingAnElementAreReckonedInLinearTime) {
  constexpr int64_t kSmall = 1 << 13;
  using Sharing = std::shared_ptr<arrow::Array> (*)(const std::shared_ptr<arrow::Array>&, int64_t);
  const std::vector<std::pair<std::string, Sharing>> sharings = {
      {"one element", rows_sharing}, {"two elements in turn", rows_alternating}};
  for (const auto& [name, element_of] : shared_elements()) {
    for (const auto& [sharing_name, sharing] : sharings) {
      SCOPED_TRACE(name + ", " + sharing_name);
      auto small = batch_of(sharing(element_of(kSmall), kSmall));
      auto large = batch_of(sharing(element_of(8 * kSmall), 8 * kSmall));
      const double small_seconds = reckoning_seconds(*small);
      const double large_seconds = reckoning_seconds(*large);
      EXPECT_LT(large_seconds, 24 * small_seconds + 0.001)
          << small_seconds << " s for " << kSmall << " rows, " << large_seconds << " s for eight times";
    }
  }
}

}  // namespace
}  // namespace tolvane
