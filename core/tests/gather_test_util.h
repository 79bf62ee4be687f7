// Fixtures for the tests of the gather reckoning: hand-built columns, and
// what Arrow's filter and take hold at their peak, measured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arrow/api.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/exec.h>
#include <arrow/json/from_string.h>

#include "arrow_compute.h"

namespace tolvane::gather_testing {

inline std::shared_ptr<arrow::Array> from_json(const std::shared_ptr<arrow::DataType>& type,
                                               const std::string& json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

inline std::shared_ptr<arrow::Array> declared_nulls(int64_t length) {
  return std::make_shared<arrow::NullArray>(length);
}

inline std::shared_ptr<arrow::RecordBatch> batch_of(const std::shared_ptr<arrow::Array>& column) {
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("v", column->type())}),
                                  column->length(), {column});
}

inline std::shared_ptr<arrow::Array> int64_values(int64_t length) {
  arrow::Int64Builder builder;
  for (int64_t i = 0; i < length; ++i) EXPECT_TRUE(builder.Append(i).ok());
  return builder.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::Array> int32_values(const std::vector<int32_t>& values) {
  arrow::Int32Builder builder;
  EXPECT_TRUE(builder.AppendValues(values).ok());
  return builder.Finish().ValueOrDie();
}

inline std::shared_ptr<arrow::Array> int8_zeros(int64_t length) {
  arrow::Int8Builder builder;
  EXPECT_TRUE(builder.AppendValues(std::vector<int8_t>(static_cast<size_t>(length), 0)).ok());
  return builder.Finish().ValueOrDie();
}

// Strings (or binaries) of the given lengths, built by `Builder`.
template <typename Builder>
std::shared_ptr<arrow::Array> strings_of(const std::vector<int64_t>& lengths) {
  Builder builder;
  for (int64_t length : lengths) {
    EXPECT_TRUE(builder.Append(std::string(static_cast<size_t>(length), 'x')).ok());
  }
  return builder.Finish().ValueOrDie();
}

// `length` lists of int64, every second one null: a walk over them must
// look at each one's validity.
inline std::shared_ptr<arrow::Array> lists_with_nulls(int64_t length) {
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
inline std::shared_ptr<arrow::Array> one_list_of(const std::shared_ptr<arrow::Array>& values) {
  auto offsets = int32_values({0, static_cast<int32_t>(values->length())});
  return arrow::ListArray::FromArrays(*offsets, *values).ValueOrDie();
}

// A dense union of one child, row i at child element offsets[i].
inline std::shared_ptr<arrow::Array> union_over(const std::shared_ptr<arrow::Array>& child,
                                                const std::vector<int32_t>& offsets) {
  return arrow::DenseUnionArray::Make(*int8_zeros(static_cast<int64_t>(offsets.size())),
                                      *int32_values(offsets), {child})
      .ValueOrDie();
}

// `rows` rows that all point at the first element of `child`.
inline std::shared_ptr<arrow::Array> rows_sharing(const std::shared_ptr<arrow::Array>& child,
                                                  int64_t rows) {
  return union_over(child, std::vector<int32_t>(static_cast<size_t>(rows), 0));
}

// The mask that keeps `kept` (rows below `rows`) and no other row.
inline std::shared_ptr<arrow::BooleanArray> mask_keeping(int64_t rows,
                                                         const std::vector<uint64_t>& kept) {
  std::vector<bool> keeps(static_cast<size_t>(rows), false);
  for (uint64_t row : kept) keeps[row] = true;
  arrow::BooleanBuilder builder;
  EXPECT_TRUE(builder.AppendValues(keeps).ok());
  return std::static_pointer_cast<arrow::BooleanArray>(builder.Finish().ValueOrDie());
}

// A pool over Arrow's default one that reallocates as an allocator that
// cannot grow a block in place does: the new block is allocated and filled
// before the old one is freed, and the default pool counts both at once.
class MovingPool : public arrow::MemoryPool {
 public:
  explicit MovingPool(arrow::MemoryPool* pool) : pool_(pool) {}

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    return pool_->Allocate(size, alignment, out);
  }
  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                           uint8_t** ptr) override {
    uint8_t* moved = nullptr;
    ARROW_RETURN_NOT_OK(pool_->Allocate(new_size, alignment, &moved));
    std::memcpy(moved, *ptr, static_cast<size_t>(std::min(old_size, new_size)));
    pool_->Free(*ptr, old_size, alignment);
    *ptr = moved;
    return arrow::Status::OK();
  }
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    pool_->Free(buffer, size, alignment);
  }
  int64_t bytes_allocated() const override { return pool_->bytes_allocated(); }
  int64_t total_bytes_allocated() const override { return pool_->total_bytes_allocated(); }
  int64_t num_allocations() const override { return pool_->num_allocations(); }
  std::string backend_name() const override { return pool_->backend_name(); }

 private:
  arrow::MemoryPool* pool_;
};

// The most memory Arrow held at once while it gathered. Some kernels
// gather children through the default pool whatever the context says (a
// union's children), so the default pool is the one watched: its
// high-water mark is first made its current use, with a block allocated
// and left untouched, and what the gather raises it by is the peak.
// Allocations made through the context move when they grow (MovingPool);
// those made past it are counted as the default pool grows them.
template <typename Gather>
uint64_t measured_peak(Gather gather) {
  EXPECT_TRUE(ensure_arrow_compute().ok());
  arrow::MemoryPool* pool = arrow::default_memory_pool();
  const int64_t below_peak = pool->max_memory() - pool->bytes_allocated();
  uint8_t* placeholder = nullptr;
  if (below_peak > 0) EXPECT_TRUE(pool->Allocate(below_peak, &placeholder).ok());
  const int64_t before = pool->bytes_allocated();
  EXPECT_EQ(before, pool->max_memory());
  MovingPool moving(pool);
  arrow::compute::ExecContext context(&moving);
  {
    arrow::Datum out = gather(&context);
  }
  const int64_t peak = pool->max_memory() - before;
  if (placeholder != nullptr) pool->Free(placeholder, below_peak);
  return static_cast<uint64_t>(peak);
}

inline uint64_t measured_filter(const std::shared_ptr<arrow::RecordBatch>& batch,
                                const std::shared_ptr<arrow::BooleanArray>& mask) {
  return measured_peak([&](arrow::compute::ExecContext* context) {
    return arrow::compute::Filter(batch, mask, arrow::compute::FilterOptions::Defaults(), context)
        .ValueOrDie();
  });
}

// A take of `rows` as a plan makes it: the rows built into 8-byte
// indices, then taken.
inline uint64_t measured_take(const std::shared_ptr<arrow::RecordBatch>& batch,
                              const std::vector<uint64_t>& rows) {
  return measured_peak([&](arrow::compute::ExecContext* context) {
    arrow::UInt64Builder builder;
    EXPECT_TRUE(builder.AppendValues(rows).ok());
    std::shared_ptr<arrow::Array> indices = builder.Finish().ValueOrDie();
    return arrow::compute::Take(batch, indices, arrow::compute::TakeOptions::Defaults(), context)
        .ValueOrDie();
  });
}

}  // namespace tolvane::gather_testing
