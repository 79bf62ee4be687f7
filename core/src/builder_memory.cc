#include "builder_memory.h"

#include <algorithm>

#include "u64_values.h"

namespace tolvane {

namespace {

// Arrow's array builders never hold room for fewer values.
constexpr uint64_t kMinBuilderCapacity = 32;

// Values and validity bits of `count` values of `width` bytes.
uint64_t values_and_bits(uint64_t count, uint64_t width) {
  return saturating_add(packed_bytes(count, saturating_mul(8, width)), packed_bytes(count, 1));
}

}  // namespace

uint64_t packed_bytes(uint64_t count, uint64_t bits) {
  const uint64_t total_bits = saturating_mul(count, bits);
  if (total_bits == UINT64_MAX) return UINT64_MAX;
  return arrow_padded(total_bits / 8 + (total_bits % 8 != 0));
}

uint64_t grown_buffer_bytes(uint64_t bytes) { return saturating_mul(3, arrow_padded(bytes)); }

uint64_t array_builder_bytes(uint64_t count, uint64_t width, bool grown) {
  if (count == 0) return 0;
  const uint64_t capacity = std::max(count, kMinBuilderCapacity);
  if (grown) {
    return saturating_add(grown_buffer_bytes(saturating_mul(capacity, width)),
                          grown_buffer_bytes(capacity / 8 + (capacity % 8 != 0)));
  }
  // Reserved at once; trimmed to what it holds when finished, which may
  // copy it.
  const uint64_t trimmed = capacity > count ? values_and_bits(count, width) : 0;
  return saturating_add(values_and_bits(capacity, width), trimmed);
}

uint64_t value_buffer_bytes(uint64_t reserved, uint64_t copied) {
  // What fits is copied into the reservation, then trimmed.
  if (copied <= reserved) return saturating_add(arrow_padded(reserved), arrow_padded(copied));
  return grown_buffer_bytes(copied);
}

uint64_t mean_reservation(uint64_t value_bytes, int64_t length, uint64_t gathered) {
  if (length <= 0) return 0;
  const double mean = static_cast<double>(value_bytes) / static_cast<double>(length);
  const double reserved = mean * static_cast<double>(gathered);
  // 2^64: anything from there on is no size a process can have.
  if (reserved >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(reserved);
}

}  // namespace tolvane
