// Helpers over unsigned 64-bit values that the graph lookups and the query
// operators share.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tolvane {

// a + b, or the largest u64 when the sum would pass it: a count or bound
// that cannot be held is as good as unbounded, and must never wrap to a
// small number.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// An owned copy of `values`.
inline std::vector<uint64_t> copy_of(std::span<const uint64_t> values) {
  return std::vector<uint64_t>(values.begin(), values.end());
}

}  // namespace tolvane
