#include "dictionary_check.h"

#include <cstring>

#include <arrow/array/validate.h>
#include <arrow/type.h>
#include <arrow/util/bitmap_ops.h>

#include "flat_layout.h"

namespace tolvane {

namespace {

int64_t buffer_size(const arrow::ArrayData& data, size_t index) {
  return index < data.buffers.size() && data.buffers[index] ? data.buffers[index]->size() : 0;
}

const uint8_t* buffer_data(const arrow::ArrayData& data, size_t index) {
  return index < data.buffers.size() && data.buffers[index] ? data.buffers[index]->data()
                                                             : nullptr;
}

// Whether the first `count` entries of `a` and `b` hold the same validity.
bool same_validity(const arrow::ArrayData& a, const arrow::ArrayData& b, int64_t count) {
  const uint8_t* a_bits = validity_of(a);
  const uint8_t* b_bits = validity_of(b);
  if (a_bits && b_bits) {
    return arrow::internal::BitmapEquals(a_bits, a.offset, b_bits, b.offset, count);
  }
  if (a_bits) return arrow::internal::CountSetBits(a_bits, a.offset, count) == count;
  if (b_bits) return arrow::internal::CountSetBits(b_bits, b.offset, count) == count;
  return true;
}

// Whether the binary entries of `whole` begin with those of `prefix`.
// `prefix` is valid; `whole` has passed only the structural check, so its
// offsets are read within its offsets buffer and checked before its bytes
// are.
template <typename Offset>
bool same_binary_entries(const arrow::ArrayData& whole, const arrow::ArrayData& prefix) {
  const int64_t count = prefix.length;
  const Offset* whole_offsets = whole.GetValues<Offset>(1);
  const Offset* prefix_offsets = prefix.GetValues<Offset>(1);
  const int64_t whole_base = whole_offsets[0];
  const int64_t prefix_base = prefix_offsets[0];
  const int64_t span = static_cast<int64_t>(prefix_offsets[count]) - prefix_base;
  if (whole_base < 0 || whole_base > buffer_size(whole, 2) - span) return false;
  for (int64_t i = 1; i <= count; ++i) {
    if (static_cast<int64_t>(whole_offsets[i]) - whole_base !=
        static_cast<int64_t>(prefix_offsets[i]) - prefix_base) {
      return false;
    }
  }
  return span == 0 || std::memcmp(buffer_data(whole, 2) + whole_base,
                                  buffer_data(prefix, 2) + prefix_base,
                                  static_cast<size_t>(span)) == 0;
}

// Whether `whole` (structurally valid) begins with the entries of `prefix`
// (valid), of the same flat layout, bit for bit, the bytes of null slots
// included.
bool begins_with(const arrow::ArrayData& whole, const arrow::ArrayData& prefix, FlatLayout layout) {
  const int64_t count = prefix.length;
  if (!same_validity(whole, prefix, count)) return false;
  switch (layout) {
    case FlatLayout::kBits:
      return arrow::internal::BitmapEquals(buffer_data(whole, 1), whole.offset,
                                           buffer_data(prefix, 1), prefix.offset, count);
    case FlatLayout::kFixed: {
      const int64_t width = flat_value_width(*whole.type, layout);
      const int64_t bytes = count * width;
      return bytes == 0 || std::memcmp(buffer_data(whole, 1) + whole.offset * width,
                                       buffer_data(prefix, 1) + prefix.offset * width,
                                       static_cast<size_t>(bytes)) == 0;
    }
    case FlatLayout::kOffsets32:
      return same_binary_entries<int32_t>(whole, prefix);
    case FlatLayout::kOffsets64:
      return same_binary_entries<int64_t>(whole, prefix);
    case FlatLayout::kOther:
      return false;
  }
  return false;
}

// Whether a declared null count, when one is declared, is the bitmap's.
bool null_count_holds(const arrow::ArrayData& data) {
  const int64_t declared = data.null_count.load();
  if (declared == arrow::kUnknownNullCount) return true;
  const uint8_t* bits = validity_of(data);
  const int64_t nulls =
      bits ? data.length - arrow::internal::CountSetBits(bits, data.offset, data.length) : 0;
  return declared == nulls;
}

// Whether `dictionary`, which begins with the valid `known`, passes the
// full validation, from the checks its first entries do not need.
bool extension_valid(const arrow::ArrayData& dictionary, const arrow::ArrayData& known) {
  const int64_t from = known.length;
  if (from < dictionary.length &&
      !arrow::internal::ValidateArrayFull(*dictionary.Slice(from, dictionary.length - from))
           .ok()) {
    return false;
  }
  return null_count_holds(dictionary);
}

}  // namespace

DictionaryCheck check_dictionary(const arrow::ArrayData& dictionary,
                                 const arrow::ArrayData* known) {
  const FlatLayout layout = flat_layout(*dictionary.type);
  const bool comparable = known != nullptr && layout != FlatLayout::kOther &&
                          dictionary.type->id() != arrow::Type::EXTENSION &&
                          dictionary.type->Equals(*known->type) &&
                          dictionary.length >= known->length;
  if (comparable && arrow::internal::ValidateArray(dictionary).ok() &&
      begins_with(dictionary, *known, layout)) {
    if (extension_valid(dictionary, *known)) return {true, true};
    return {arrow::internal::ValidateArrayFull(dictionary).ok(), true};
  }
  return {arrow::internal::ValidateArrayFull(dictionary).ok(), false};
}

}  // namespace tolvane
