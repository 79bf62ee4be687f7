#include "storage/append_memory.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/array/builder_dict.h>
#include <arrow/array/util.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "ipc_fixtures.h"
#include "ipc_stream.h"

namespace tolvane {
namespace {

using testing::people_batch;

std::shared_ptr<arrow::RecordBatch> batch_of(const arrow::ArrayVector& columns, int64_t rows) {
  arrow::FieldVector fields;
  for (size_t i = 0; i < columns.size(); ++i) {
    fields.push_back(arrow::field("c" + std::to_string(i), columns[i]->type()));
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), rows, columns);
}

// `batch` with the three columns an append adds, as it builds them: the
// ids, `_created_lsn`, and a null `_deleted_lsn`.
std::shared_ptr<arrow::RecordBatch> stamped(const arrow::RecordBatch& batch) {
  const int64_t rows = batch.num_rows();
  arrow::ArrayVector columns = batch.columns();
  auto u64 = [rows] { return arrow::MakeArrayFromScalar(arrow::UInt64Scalar(7), rows).ValueOrDie(); };
  columns.insert(columns.begin(), u64());
  columns.push_back(u64());
  columns.push_back(arrow::MakeArrayOfNull(arrow::uint64(), rows).ValueOrDie());
  return batch_of(columns, rows);
}

RecordBatches stamped_batches(const RecordBatches& batches, bool without_rows = false) {
  RecordBatches out;
  for (const auto& batch : batches) out.push_back(stamped(without_rows ? *batch->Slice(0, 0) : *batch));
  return out;
}

uint64_t encoded_size(const RecordBatches& batches) {
  return static_cast<uint64_t>(encode_ipc_stream(batches).value()->size());
}

// What the append truly holds at once for `batches`: their stamped
// columns, and the chunk stream encoded from the stamped batches.
uint64_t measured_peak(const RecordBatches& batches) {
  uint64_t stamped_columns = 0;
  for (const auto& batch : batches) stamped_columns += 3 * 8 * static_cast<uint64_t>(batch->num_rows());
  return stamped_columns + encoded_size(stamped_batches(batches));
}

TEST(AppendMemory, RowsThatNoBytesBackAreCountedForTheColumnsAndTheChunk) {
  // No columns: only the declared count sizes anything.
  constexpr int64_t kRows = int64_t{1} << 29;
  auto batch = arrow::RecordBatch::Make(arrow::schema({}), kRows, arrow::ArrayVector{});
  // Three stamped columns of 8 bytes a row, held twice, and one bitmap.
  EXPECT_EQ(append_peak_bytes({batch}), 6 * 8 * uint64_t{kRows} + uint64_t{kRows} / 8);
  // Counts that no memory holds saturate instead of wrapping.
  auto huge = arrow::RecordBatch::Make(arrow::schema({}), INT64_MAX, arrow::ArrayVector{});
  EXPECT_EQ(append_peak_bytes({huge, huge}), UINT64_MAX);
}

// The reckoning covers the column data the append really holds, and not
// much more. The chunk's metadata (its schema, each batch's header, the end
// marker) is not reckoned: it is as large as the same batches without rows
// give, which the caller's stream already holds about as much of.
TEST(AppendMemory, CoversTheStampedColumnsAndTheEncodedChunk) {
  const std::vector<RecordBatches> cases = {
      {people_batch({1, 2, 3})},
      {people_batch(std::vector<int64_t>(100'000, 5)), people_batch({}), people_batch({9})},
  };
  for (const auto& batches : cases) {
    const uint64_t measured = measured_peak(batches);
    const uint64_t metadata = encoded_size(stamped_batches(batches, /*without_rows=*/true));
    const uint64_t reckoned = append_peak_bytes(batches);
    EXPECT_GE(reckoned + metadata, measured);
    // Each buffer is reckoned padded to 64 bytes, the chunk pads it to 8.
    EXPECT_LE(reckoned, measured + 1024 * batches.size());
  }
}

// A stream may point several columns at one buffer; the chunk writes each.
TEST(AppendMemory, ABufferIsCountedForEveryColumnThatRefersToIt) {
  auto values = people_batch(std::vector<int64_t>(1000, 1))->column(0);
  const uint64_t one = append_peak_bytes({batch_of({values}, 1000)});
  const uint64_t three = append_peak_bytes({batch_of({values, values, values}, 1000)});
  EXPECT_EQ(three - one, 2 * (one - append_peak_bytes({batch_of({}, 1000)})));
}

// A dictionary shared by the batches of a stream is written once.
TEST(AppendMemory, ASharedDictionaryIsCountedOnce) {
  auto dictionary = people_batch(std::vector<int64_t>(10'000, 1))->column(1);
  auto indices = arrow::MakeArrayFromScalar(arrow::Int32Scalar(3), 100).ValueOrDie();
  auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
  auto coded = arrow::DictionaryArray::FromArrays(type, indices, dictionary).ValueOrDie();
  auto batch = batch_of({coded}, 100);
  const uint64_t dictionary_bytes =
      append_peak_bytes({batch_of({dictionary}, 100)}) - append_peak_bytes({batch_of({}, 100)});
  EXPECT_EQ(append_peak_bytes({batch, batch}), 2 * append_peak_bytes({batch}) - dictionary_bytes);
}

}  // namespace
}  // namespace tolvane
