// The flat layouts of Arrow arrays: those without children, whose entries
// are each a slot of one buffer (fixed-width values, bits) or a range of
// bytes between two offsets (binary and string values). Code that copies
// or compares entries of such arrays in bulk asks for the layout here.
#pragma once

#include <cstdint>

#include <arrow/array/data.h>
#include <arrow/type_fwd.h>

namespace tolvane {

enum class FlatLayout { kOther, kBits, kFixed, kOffsets32, kOffsets64 };

// The type whose layout an array of `type` has: `type` itself, or the
// storage type of an extension type (of an extension's extension, and so
// on).
const arrow::DataType& storage_of(const arrow::DataType& type);

// The layout of `type`, or of its storage for an extension type.
FlatLayout flat_layout(const arrow::DataType& type);

// The bytes of one value of a fixed-width layout, or of one offset of a
// binary one; 0 for bits.
int64_t flat_value_width(const arrow::DataType& type, FlatLayout layout);

// The bytes the values (kBits, kFixed) or the offsets (kOffsets*) of
// `entries` entries take.
int64_t flat_values_bytes(FlatLayout layout, int64_t width, int64_t entries);

// The offset of entry `i` of a binary array, its own offset applied.
inline int64_t flat_offset_at(const arrow::ArrayData& data, FlatLayout layout, int64_t i) {
  if (layout == FlatLayout::kOffsets32) return data.GetValues<int32_t>(1)[i];
  return data.GetValues<int64_t>(1)[i];
}

inline bool has_offsets(FlatLayout layout) {
  return layout == FlatLayout::kOffsets32 || layout == FlatLayout::kOffsets64;
}

// The validity bitmap of `data`, or null when it has none.
inline const uint8_t* validity_of(const arrow::ArrayData& data) {
  return !data.buffers.empty() && data.buffers[0] ? data.buffers[0]->data() : nullptr;
}

}  // namespace tolvane
