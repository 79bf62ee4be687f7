#include "gather_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <arrow/api.h>

#include "gather_test_util.h"

namespace tolvane {
namespace {

using namespace gather_testing;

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

// Lists of the given lengths over `values`, which holds their sum.
std::shared_ptr<arrow::Array> lists_of_lengths(const std::vector<int64_t>& lengths,
                                               const std::shared_ptr<arrow::Array>& values) {
  std::vector<int32_t> offsets{0};
  for (int64_t length : lengths) offsets.push_back(offsets.back() + static_cast<int32_t>(length));
  return arrow::ListArray::FromArrays(*int32_values(offsets), *values).ValueOrDie();
}

std::shared_ptr<arrow::Array> empty_structs(int64_t length) {
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::struct_({}), length, {nullptr}, 0));
}

// `count` lengths: `long_bytes` for every `every`-th from `first` on, 0
// for the others.
std::vector<int64_t> long_every(int64_t count, int64_t every, int64_t long_bytes, int64_t first = 0) {
  std::vector<int64_t> lengths(static_cast<size_t>(count), 0);
  for (int64_t i = first; i < count; i += every) lengths[static_cast<size_t>(i)] = long_bytes;
  return lengths;
}

// Every `every`-th row of `count` from `first` on.
std::vector<uint64_t> rows_every(int64_t count, int64_t every, int64_t first = 0) {
  std::vector<uint64_t> rows;
  for (int64_t i = first; i < count; i += every) rows.push_back(static_cast<uint64_t>(i));
  return rows;
}

// `count` lengths: `first` at the start, 0 after them.
std::vector<int64_t> at_start(const std::vector<int64_t>& first, int64_t count) {
  std::vector<int64_t> lengths(static_cast<size_t>(count), 0);
  std::copy(first.begin(), first.end(), lengths.begin());
  return lengths;
}

std::vector<int64_t> repeated(const std::vector<int64_t>& lengths, int64_t times) {
  std::vector<int64_t> out;
  for (int64_t length : lengths) out.insert(out.end(), static_cast<size_t>(times), length);
  return out;
}

struct GatherCase {
  std::string name;
  std::shared_ptr<arrow::Array> column;
  // The rows the filter keeps and the take names (each twice: in reverse,
  // then in order). Every row but each third when empty.
  std::vector<uint64_t> kept;
};

std::vector<uint64_t> kept_rows(const GatherCase& gather) {
  if (!gather.kept.empty()) return gather.kept;
  std::vector<uint64_t> kept;
  for (int64_t i = 0; i < gather.column->length(); ++i) {
    if (i % 3 != 1) kept.push_back(static_cast<uint64_t>(i));
  }
  return kept;
}

std::vector<uint64_t> taken_rows(const GatherCase& gather) {
  std::vector<uint64_t> kept = kept_rows(gather);
  std::vector<uint64_t> rows(kept.rbegin(), kept.rend());
  rows.insert(rows.end(), kept.begin(), kept.end());
  return rows;
}

// A dense union of `children` int8 children of one value each, row i in
// child i.
std::shared_ptr<arrow::Array> union_of_one_row_children(int children) {
  arrow::Int8Builder type_ids;
  arrow::ArrayVector values;
  for (int i = 0; i < children; ++i) {
    EXPECT_TRUE(type_ids.Append(static_cast<int8_t>(i)).ok());
    values.push_back(from_json(arrow::int8(), "[" + std::to_string(i) + "]"));
  }
  return arrow::DenseUnionArray::Make(*type_ids.Finish().ValueOrDie(),
                                      *int32_values(std::vector<int32_t>(static_cast<size_t>(children), 0)),
                                      values)
      .ValueOrDie();
}

// Layouts with values of even size, and what the batch only declares.
std::vector<GatherCase> layout_cases() {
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
      // Beyond 2^16 rows the filter's row indices take 4 bytes each, in a
      // buffer grown run by run of kept rows.
      {"uint8 of more rows than 2-byte indices reach",
       arrow::MakeArrayFromScalar(arrow::UInt8Scalar(7), 100'000).ValueOrDie()},
      // Each child of a union has an index builder of its own, each with
      // room for 32 indices at least.
      {"dense_union of 16 children, one row each", union_of_one_row_children(16)},
      {"fixed_size_list<utf8, 1> of one row",
       from_json(arrow::fixed_size_list(arrow::utf8(), 1), R"([["a"]])"), {0}},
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

// A column of strings whose length varies reserves their mean length for
// each value it gathers, and grows by doubling from there when the values
// kept are longer.
constexpr int64_t kLongValue = 40'000;

std::vector<GatherCase> uneven_cases() {
  const auto one_long_among_empty = strings_of<arrow::StringBuilder>(long_every(100, 100, kLongValue));
  // Values 100 to 199 of a child whose first 100 are empty: every second
  // one long; sliced, the kernel's mean is that of the slice.
  const auto longer_after = strings_of<arrow::StringBuilder>(long_every(200, 2, kLongValue / 2, 100));
  std::vector<int64_t> around_mean;
  for (int64_t i = 0; i < 100; ++i) around_mean.push_back(i % 2 ? 999 : 1001);
  return {
      {"utf8: 10 values of 40 KB kept among 90 empty",
       strings_of<arrow::StringBuilder>(long_every(100, 10, kLongValue)), rows_every(100, 10)},
      {"large_binary: 10 values of 40 KB kept among 90 empty",
       strings_of<arrow::LargeBinaryBuilder>(long_every(100, 10, kLongValue)), rows_every(100, 10)},
      {"utf8: kept values a byte longer than the mean",
       strings_of<arrow::StringBuilder>(around_mean), rows_every(100, 2)},
      // The first value outgrows the reservation and the buffer is sized
      // to it exactly (a multiple of the 64-byte padding); the next byte
      // doubles it while the old one is held.
      {"utf8: a kept value filling a grown buffer, then one byte more",
       strings_of<arrow::StringBuilder>(at_start({640 * 64, 1}, 100)), {0, 1}},
      {"utf8: only empty values kept among long ones",
       strings_of<arrow::StringBuilder>(long_every(100, 2, kLongValue)), rows_every(100, 2, 1)},
      {"list<int64>: 10 lists of 4096 kept among 90 empty",
       lists_of_lengths(long_every(100, 10, 4096), int64_values(10 * 4096)), rows_every(100, 10)},
      // Likewise for the child indices of lists.
      {"list<int8>: a kept list of 4096, then one of 1",
       lists_of_lengths(at_start({4096, 1}, 100), int8_zeros(4097)), {0, 1}},
      {"list<utf8>: the kept lists hold the long strings",
       lists_of_lengths(std::vector<int64_t>(20, 5),
                        strings_of<arrow::StringBuilder>(repeated(long_every(20, 4, kLongValue), 5))),
       rows_every(20, 4)},
      {"fixed_size_list<utf8, 2>: the kept lists hold the long strings",
       arrow::FixedSizeListArray::FromArrays(
           strings_of<arrow::StringBuilder>(repeated(long_every(50, 10, kLongValue), 2)), 2)
           .ValueOrDie(),
       rows_every(50, 10)},
      {"map<utf8, utf8>: the kept maps hold the long values",
       arrow::MapArray::FromArrays(
           int32_values({0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20}),
           strings_of<arrow::StringBuilder>(std::vector<int64_t>(20, 1)),
           strings_of<arrow::StringBuilder>(repeated(long_every(10, 5, kLongValue), 2)))
           .ValueOrDie(),
       rows_every(10, 5)},
      {"struct<utf8> sliced where its values are longer than the rest",
       arrow::StructArray::Make({longer_after}, {"s"}).ValueOrDie()->Slice(100, 100),
       rows_every(100, 2, 1)},
      {"sparse_union<utf8> sliced where its values are longer than the rest",
       arrow::SparseUnionArray::Make(*int8_zeros(200), {longer_after}).ValueOrDie()->Slice(100, 100),
       rows_every(100, 2, 1)},
      {"dense_union<utf8>: rows sharing one 40 KB value among 99 empty",
       rows_sharing(one_long_among_empty, 24)},
      {"dense_union<list<list<int64>>>: rows sharing one element",
       rows_sharing(one_list_of(lists_with_nulls(40)), 24)},
  };
}

// The reckoning is a bound on what Arrow holds at once while it gathers,
// and not far above it: within a factor of 4 and the padding of a few
// buffers. The declared cases fail the lower bound without the child
// indices, the case with null lists fails the upper one if null lists are
// counted, and the uneven ones fail the lower one unless the string
// buffers' growth by doubling from the mean is counted, with the old and
// new buffer of a reallocation held at once.
TEST(GatherMemory, BoundsWhatArrowHoldsForEveryLayout) {
  constexpr uint64_t kSlack = 4096;
  std::vector<GatherCase> cases = layout_cases();
  for (GatherCase& uneven : uneven_cases()) cases.push_back(std::move(uneven));
  for (const GatherCase& gather : cases) {
    SCOPED_TRACE(gather.name);
    auto batch = batch_of(gather.column);
    ASSERT_TRUE(batch->ValidateFull().ok()) << batch->ValidateFull().ToString();
    auto mask = mask_keeping(batch->num_rows(), kept_rows(gather));
    const uint64_t filter_measured = measured_filter(batch, mask);
    const uint64_t filter_reckoned = filter_gather_bytes(*batch, *mask);
    EXPECT_GE(filter_reckoned, filter_measured);
    EXPECT_LE(filter_reckoned, 4 * filter_measured + kSlack);

    const std::vector<uint64_t> rows = taken_rows(gather);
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
  // Lists 6 and 7: 13 * 2^16 elements, 8 to 25 bytes each (an 8-byte
  // index and its validity bit, in a builder grown to up to twice that,
  // with its old buffer held as it grew).
  for (const auto& column : {lists->Slice(6, 2), structs->Slice(6, 2)}) {
    SCOPED_TRACE(column->type()->ToString());
    auto batch = batch_of(column);
    EXPECT_GE(take_gather_bytes(*batch, both), measured_take(batch, both));
    EXPECT_GE(take_gather_bytes(*batch, both), 13 * 8 * uint64_t{kStep});
    EXPECT_LE(take_gather_bytes(*batch, both), 13 * 25 * uint64_t{kStep} + 4096);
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
