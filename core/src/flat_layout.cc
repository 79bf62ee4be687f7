/*
 * Maps an Arrow type, looking through extension types to their storage, to one of a few flat
 * buffer layouts, then sizes that layout. flat_layout is called first; its result goes to
 * flat_value_width and flat_values_bytes, which rely on it matching the type.
 */
#include "flat_layout.h"

#include <arrow/extension_type.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

namespace tolvane {

const arrow::DataType& storage_of(const arrow::DataType& type) {
  const arrow::DataType* storage = &type;
  // Loops so that an extension whose storage is itself an extension is unwrapped too.
  while (storage->id() == arrow::Type::EXTENSION) {
    storage = static_cast<const arrow::ExtensionType&>(*storage).storage_type().get();
  }
  return *storage;
}

FlatLayout flat_layout(const arrow::DataType& type) {
  using arrow::Type;
  switch (storage_of(type).id()) {
    case Type::BOOL:
      return FlatLayout::kBits;
    case Type::STRING:
    case Type::BINARY:
      return FlatLayout::kOffsets32;
    case Type::LARGE_STRING:
    case Type::LARGE_BINARY:
      return FlatLayout::kOffsets64;
    case Type::UINT8:
    case Type::INT8:
    case Type::UINT16:
    case Type::INT16:
    case Type::UINT32:
    case Type::INT32:
    case Type::UINT64:
    case Type::INT64:
    case Type::HALF_FLOAT:
    case Type::FLOAT:
    case Type::DOUBLE:
    case Type::DATE32:
    case Type::DATE64:
    case Type::TIME32:
    case Type::TIME64:
    case Type::TIMESTAMP:
    case Type::DURATION:
    case Type::INTERVAL_MONTHS:
    case Type::INTERVAL_DAY_TIME:
    case Type::INTERVAL_MONTH_DAY_NANO:
    case Type::DECIMAL32:
    case Type::DECIMAL64:
    case Type::DECIMAL128:
    case Type::DECIMAL256:
    case Type::FIXED_SIZE_BINARY:
      return FlatLayout::kFixed;
    // Nested types, views, null and dictionary all land here.
    default:
      return FlatLayout::kOther;
  }
}

int64_t flat_value_width(const arrow::DataType& type, FlatLayout layout) {
  switch (layout) {
    case FlatLayout::kOffsets32:
      return 4;
    case FlatLayout::kOffsets64:
      return 8;
    case FlatLayout::kFixed:
      // Valid only for a kFixed layout taken from this same type; INT32 gives 32 / 8 = 4.
      return static_cast<const arrow::FixedWidthType&>(storage_of(type)).bit_width() / 8;
    default:
      return 0;
  }
}

int64_t flat_values_bytes(FlatLayout layout, int64_t width, int64_t entries) {
  switch (layout) {
    case FlatLayout::kBits:
      // Rounds bits up, so 10 entries take 2 bytes; width is unused.
      return arrow::bit_util::BytesForBits(entries);
    case FlatLayout::kFixed:
      return entries * width;
    default:
      // One offset more than entries: 3 entries of 4-byte offsets take 16 bytes. kOther, with
      // width 0, gives 0.
      return (entries + 1) * width;
  }
}

}  // namespace tolvane
