#include "gather_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/array/concatenate.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/exec.h>
#include <arrow/json/from_string.h>

#include "arrow_compute.h"

namespace tolvane {
namespace {

std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& type,
                                        const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

std::shared_ptr<arrow::Array> declared_nulls(int64_t length) {
  return std::make_shared<arrow::NullArray>(length);
}

// `rows` lists of `length` elements each over `values`, which has
// rows * length elements; the offsets of `Offset`.
template <typename ListArray, typename Offset>
std::shared_ptr<arrow::Array> even_lists(int64_t rows, int64_t length,
                                         const std::shared_ptr<arrow::Array>& values) {
  std::vector<Offset> offsets;
  for (int64_t i = 0; i <= rows; ++i) offsets.push_back(static_cast<Offset>(i * length));
  using OffsetBuilder = typename arrow::CTypeTraits<Offset>::BuilderType;
  OffsetBuilder builder;
  EXPECT_TRUE(builder.AppendValues(offsets).ok());
  return ListArray::FromArrays(*builder.Finish().ValueOrDie(), *values).ValueOrDie();
}

std::shared_ptr<arrow::Array> empty_structs(int64_t length) {
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::struct_({}), length, {nullptr}, 0));
}

std::shared_ptr<arrow::RecordBatch> batch_of(const std::shared_ptr<arrow::Array>& column) {
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("v", column->type())}),
                                  column->length(), {column});
}

// Every row but each third, and the rows in a scrambled order with repeats.
std::shared_ptr<arrow::BooleanArray> mask_of(int64_t rows) {
  arrow::BooleanBuilder builder;
  for (int64_t i = 0; i < rows; ++i) EXPECT_TRUE(builder.Append(i % 3 != 1).ok());
  return std::static_pointer_cast<arrow::BooleanArray>(builder.Finish().ValueOrDie());
}

std::vector<uint64_t> rows_of(int64_t rows) {
  std::vector<uint64_t> out;
  for (int64_t i = rows - 1; i >= 0; i -= 2) out.push_back(static_cast<uint64_t>(i));
  for (int64_t i = 0; i < rows; ++i) out.push_back(static_cast<uint64_t>(i));
  return out;
}

// The most memory Arrow held at once while it gathered.
template <typename Gather>
uint64_t measured_peak(Gather gather) {
  EXPECT_TRUE(ensure_arrow_compute().ok());
  arrow::ProxyMemoryPool pool(arrow::default_memory_pool());
  arrow::compute::ExecContext context(&pool);
  {
    arrow::Datum out = gather(&context);
    EXPECT_GT(pool.bytes_allocated(), -1);
  }
  return static_cast<uint64_t>(pool.max_memory());
}

uint64_t measured_filter(const std::shared_ptr<arrow::RecordBatch>& batch,
                         const std::shared_ptr<arrow::BooleanArray>& mask) {
  return measured_peak([&](arrow::compute::ExecContext* context) {
    return arrow::compute::Filter(batch, mask, arrow::compute::FilterOptions::Defaults(), context)
        .ValueOrDie();
  });
}

uint64_t measured_take(const std::shared_ptr<arrow::RecordBatch>& batch,
                       const std::vector<uint64_t>& rows) {
  arrow::UInt64Builder builder;
  EXPECT_TRUE(builder.AppendValues(rows).ok());
  std::shared_ptr<arrow::Array> indices = builder.Finish().ValueOrDie();
  return measured_peak([&](arrow::compute::ExecContext* context) {
    return arrow::compute::Take(batch, indices, arrow::compute::TakeOptions::Defaults(), context)
        .ValueOrDie();
  });
}

struct GatherCase {
  std::string name;
  std::shared_ptr<arrow::Array> column;
};

std::vector<GatherCase> gather_cases() {
  constexpr int64_t kRows = 48;
  constexpr int64_t kLong = int64_t{1} << 14;
  const auto lists_of_nulls = even_lists<arrow::LargeListArray, int64_t>(
      kRows, kLong, declared_nulls(kRows * kLong));
  // Every second list is null, and each null one declares 2^40 elements:
  // the gather never looks at them.
  auto lists_with_null_rows = [&] {
    std::vector<int64_t> offsets{0};
    std::vector<bool> valid;
    for (int64_t i = 0; i < kRows; ++i) {
      offsets.push_back(offsets.back() + (i % 2 ? int64_t{1} << 40 : 3));
      valid.push_back(i % 2 == 0);
    }
    arrow::Int64Builder offset_builder;
    EXPECT_TRUE(offset_builder.AppendValues(offsets).ok());
    arrow::BooleanBuilder valid_builder;
    EXPECT_TRUE(valid_builder.AppendValues(valid).ok());
    auto validity = valid_builder.Finish().ValueOrDie()->data()->buffers[1];
    auto offset_array = offset_builder.Finish().ValueOrDie();
    return arrow::MakeArray(arrow::ArrayData::Make(
        arrow::large_list(arrow::null()), kRows, {validity, offset_array->data()->buffers[1]},
        {declared_nulls(offsets.back())->data()}, kRows / 2));
  }();
  const std::string ints = R"([[1, 2], null, [], [3], [4, 5, 6], [7]])";
  return {
      {"uint64 with nulls", from_json(arrow::uint64(), "[1, null, 3, 4, null, 6]")},
      {"bool", from_json(arrow::boolean(), "[true, false, null, true, true, false]")},
      {"utf8", from_json(arrow::utf8(), R"(["a", "bcdefghij", null, "", "xyz", "long value"])")},
      {"large_utf8", from_json(arrow::large_utf8(), R"(["abc", "d", null, "efgh", "", "i"])")},
      {"list<int32>", from_json(arrow::list(arrow::int32()), ints)},
      {"list_view<int32>", from_json(arrow::list_view(arrow::int32()), ints)},
      {"list<list<int64>>",
       from_json(arrow::list(arrow::list(arrow::int64())), R"([[[1], [2, 3]], [], null, [[4]]])")},
      {"map<utf8, int32>",
       from_json(arrow::map(arrow::utf8(), arrow::int32()), R"([[["a", 1]], null, [["b", 2], ["c", 3]]])")},
      {"struct<list<int32>, utf8>",
       from_json(arrow::struct_({arrow::field("a", arrow::list(arrow::int32())),
                                 arrow::field("b", arrow::utf8())}),
                 R"([{"a": [1, 2], "b": "x"}, null, {"a": null, "b": "yz"}, {"a": [3], "b": null}])")},
      {"fixed_size_list<int8, 3>",
       from_json(arrow::fixed_size_list(arrow::int8(), 3), "[[1, 2, 3], null, [4, 5, 6]]")},
      {"fixed_size_list<int8, 3> with null values",
       from_json(arrow::fixed_size_list(arrow::int8(), 3), "[[1, null, 3], null, [4, 5, 6]]")},
      {"dictionary<int32, utf8>",
       from_json(arrow::dictionary(arrow::int32(), arrow::utf8()), R"(["a", "b", null, "a"])")},
      {"dense_union<list<int32>, int8>",
       from_json(arrow::dense_union({arrow::field("l", arrow::list(arrow::int32())),
                                     arrow::field("i", arrow::int8())}),
                 "[[0, [1, 2]], [1, 5], [0, null], [1, 7], [0, [3]]]")},
      {"sparse_union<utf8, int64>",
       from_json(arrow::sparse_union({arrow::field("s", arrow::utf8()),
                                      arrow::field("i", arrow::int64())}),
                 R"([[0, "abc"], [1, 5], [0, null], [1, 7]])")},
      {"large_list<null> declared", lists_of_nulls},
      {"large_list<null> with null lists declaring 2^40", lists_with_null_rows},
      {"list<struct<>> declared",
       even_lists<arrow::ListArray, int32_t>(kRows, kLong, empty_structs(kRows * kLong))},
      {"fixed_size_list<null> declared",
       arrow::FixedSizeListArray::FromArrays(declared_nulls(kRows * kLong), kLong).ValueOrDie()},
      {"list<large_list<null>> declared",
       even_lists<arrow::ListArray, int32_t>(kRows / 4, 4, lists_of_nulls)},
  };
}

// The reckoning is a bound on what Arrow holds at once while it gathers,
// and not far above it: within a factor of 4 and the padding of a few
// buffers. The declared cases fail the lower bound without the child
// indices, and the case with null lists fails the upper one if null lists
// are counted.
TEST(GatherMemory, BoundsWhatArrowHoldsForEveryLayout) {
  constexpr uint64_t kSlack = 4096;
  for (const GatherCase& gather : gather_cases()) {
    SCOPED_TRACE(gather.name);
    auto batch = batch_of(gather.column);
    ASSERT_TRUE(batch->ValidateFull().ok()) << batch->ValidateFull().ToString();
    auto mask = mask_of(batch->num_rows());
    const uint64_t filter_measured = measured_filter(batch, mask);
    const uint64_t filter_reckoned = filter_gather_bytes(*batch, *mask);
    EXPECT_GE(filter_reckoned, filter_measured);
    EXPECT_LE(filter_reckoned, 4 * filter_measured + kSlack);

    const std::vector<uint64_t> rows = rows_of(batch->num_rows());
    const uint64_t take_measured = measured_take(batch, rows);
    const uint64_t take_reckoned = take_gather_bytes(*batch, rows);
    EXPECT_GE(take_reckoned, take_measured);
    EXPECT_LE(take_reckoned, 4 * take_measured + kSlack);
  }
}

// A slice is reckoned from its own offset, also where a struct's offset
// moves its children's: the rows it keeps, not those before them.
TEST(GatherMemory, SlicesCountTheirOwnRows) {
  constexpr int64_t kStep = int64_t{1} << 16;
  // List i holds i * 2^16 declared nulls.
  std::vector<int64_t> offsets{0};
  for (int64_t i = 0; i < 8; ++i) offsets.push_back(offsets.back() + i * kStep);
  arrow::Int64Builder builder;
  ASSERT_TRUE(builder.AppendValues(offsets).ok());
  auto lists = arrow::LargeListArray::FromArrays(*builder.Finish().ValueOrDie(),
                                                 *declared_nulls(offsets.back()))
                   .ValueOrDie();
  auto structs = arrow::StructArray::Make({lists}, {"l"}).ValueOrDie();
  const std::vector<uint64_t> both = {0, 1};
  // Lists 6 and 7: 13 * 2^16 elements, 8 to 17 bytes each.
  for (const auto& column : {lists->Slice(6, 2), structs->Slice(6, 2)}) {
    SCOPED_TRACE(column->type()->ToString());
    auto batch = batch_of(column);
    EXPECT_GE(take_gather_bytes(*batch, both), measured_take(batch, both));
    EXPECT_GE(take_gather_bytes(*batch, both), 13 * 8 * uint64_t{kStep});
    EXPECT_LE(take_gather_bytes(*batch, both), 13 * 17 * uint64_t{kStep} + 4096);
  }
}

// ---- rows that share one element ---------------------------------------

std::shared_ptr<arrow::Array> int64_values(int64_t length) {
  arrow::Int64Builder builder;
  for (int64_t i = 0; i < length; ++i) EXPECT_TRUE(builder.Append(i).ok());
  return builder.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> int32_values(const std::vector<int32_t>& values) {
  arrow::Int32Builder builder;
  EXPECT_TRUE(builder.AppendValues(values).ok());
  return builder.Finish().ValueOrDie();
}

std::shared_ptr<arrow::Array> int8_zeros(int64_t length) {
  arrow::Int8Builder builder;
  EXPECT_TRUE(builder.AppendValues(std::vector<int8_t>(static_cast<size_t>(length), 0)).ok());
  return builder.Finish().ValueOrDie();
}

// `length` lists of int64, every second one null: a walk over them must
// look at each one's validity.
std::shared_ptr<arrow::Array> lists_with_nulls(int64_t length) {
  arrow::ListBuilder builder(arrow::default_memory_pool(), std::make_shared<arrow::Int64Builder>());
  auto& values = static_cast<arrow::Int64Builder&>(*builder.value_builder());
  for (int64_t i = 0; i < length; ++i) {
    if (i % 2) {
      EXPECT_TRUE(builder.AppendNull().ok());
    } else {
      EXPECT_TRUE(builder.Append().ok());
      EXPECT_TRUE(values.Append(i).ok());
    }
  }
  return builder.Finish().ValueOrDie();
}

// One list holding all of `values`.
std::shared_ptr<arrow::Array> one_list_of(const std::shared_ptr<arrow::Array>& values) {
  auto offsets = int32_values({0, static_cast<int32_t>(values->length())});
  return arrow::ListArray::FromArrays(*offsets, *values).ValueOrDie();
}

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

// A dense union of `rows` rows over `child`, row i at child element
// offsets[i].
std::shared_ptr<arrow::Array> union_over(const std::shared_ptr<arrow::Array>& child,
                                         const std::vector<int32_t>& offsets) {
  return arrow::DenseUnionArray::Make(*int8_zeros(static_cast<int64_t>(offsets.size())),
                                      *int32_values(offsets), {child})
      .ValueOrDie();
}

// `rows` rows that all point at the one element of `element`.
std::shared_ptr<arrow::Array> rows_sharing(const std::shared_ptr<arrow::Array>& element, int64_t rows) {
  return union_over(element, std::vector<int32_t>(static_cast<size_t>(rows), 0));
}

// `rows` rows, each pointing at its own copy of the element.
std::shared_ptr<arrow::Array> rows_with_copies(const std::shared_ptr<arrow::Array>& element,
                                               int64_t rows) {
  auto copies = arrow::Concatenate(arrow::ArrayVector(static_cast<size_t>(rows), element)).ValueOrDie();
  std::vector<int32_t> offsets(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) offsets[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  return union_over(copies, offsets);
}

std::shared_ptr<arrow::BooleanArray> all_rows(int64_t rows) {
  arrow::BooleanBuilder builder;
  EXPECT_TRUE(builder.AppendValues(std::vector<bool>(static_cast<size_t>(rows), true)).ok());
  return std::static_pointer_cast<arrow::BooleanArray>(builder.Finish().ValueOrDie());
}

// Rows that share an element gather it once for each row: they cost what
// rows pointing at copies of it cost, in filter and in take (which names
// each row twice here).
TEST(GatherMemory, RowsSharingAnElementCostWhatCopiesCost) {
  constexpr int64_t kRows = 24;
  constexpr int64_t kItems = 40;
  for (const auto& [name, element_of] : shared_elements()) {
    SCOPED_TRACE(name);
    auto element = element_of(kItems);
    auto shared = batch_of(rows_sharing(element, kRows));
    auto copies = batch_of(rows_with_copies(element, kRows));
    ASSERT_TRUE(shared->ValidateFull().ok()) << shared->ValidateFull().ToString();
    ASSERT_TRUE(copies->ValidateFull().ok()) << copies->ValidateFull().ToString();
    auto mask = all_rows(kRows);
    EXPECT_EQ(filter_gather_bytes(*shared, *mask), filter_gather_bytes(*copies, *mask));
    const std::vector<uint64_t> rows = rows_of(kRows);
    EXPECT_EQ(take_gather_bytes(*shared, rows), take_gather_bytes(*copies, rows));
    EXPECT_GE(take_gather_bytes(*shared, rows), measured_take(shared, rows));
  }
}

// The least time of a few reckonings of `batch`, filtered whole.
double reckoning_seconds(const arrow::RecordBatch& batch) {
  auto mask = all_rows(batch.num_rows());
  double least = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_GT(filter_gather_bytes(batch, *mask), 0u);
    least = std::min(least, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return least;
}

// `rows` rows that point in turn at two copies of the element.
std::shared_ptr<arrow::Array> rows_alternating(const std::shared_ptr<arrow::Array>& element,
                                               int64_t rows) {
  auto two = arrow::Concatenate({element, element}).ValueOrDie();
  std::vector<int32_t> offsets(static_cast<size_t>(rows));
  for (int64_t i = 0; i < rows; ++i) offsets[static_cast<size_t>(i)] = static_cast<int32_t>(i % 2);
  return union_over(two, offsets);
}

// Each array is walked once, whatever number of rows share its elements:
// eight times the rows and items take about eight times as long (a walk
// per row would take 64 times), whether the rows that share an element
// come together or in turn with others.
TEST(GatherMemory, RowsSharingAnElementAreReckonedInLinearTime) {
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

// Counts that no memory holds saturate instead of wrapping.
TEST(GatherMemory, SaturatesBeyondAnyMemory) {
  constexpr int32_t kSize = int32_t{1} << 30;
  auto inner = arrow::FixedSizeListArray::FromArrays(declared_nulls(int64_t{1} << 60), kSize)
                   .ValueOrDie();
  auto outer = arrow::FixedSizeListArray::FromArrays(inner, kSize).ValueOrDie();
  auto batch = batch_of(outer);
  const std::vector<uint64_t> rows = {0, 0, 0, 0};
  EXPECT_EQ(take_gather_bytes(*batch, rows), UINT64_MAX);
  auto mask = std::static_pointer_cast<arrow::BooleanArray>(from_json(arrow::boolean(), "[true]"));
  EXPECT_GE(filter_gather_bytes(*batch, *mask), uint64_t{1} << 63);
}

}  // namespace
}  // namespace tolvane
