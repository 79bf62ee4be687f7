// Equality of arrays bit for bit.
//
// Arrow's own comparison takes -0.0 and 0.0 as equal, and any two NaNs as
// equal when asked to. Whoever decides from it that two dictionaries hold
// the same entries, and keeps one for the other, hands back values with
// other bits than they were given. Here floating-point values compare by
// their bits, as the integers of their width; every other value compares as
// Arrow compares it, which is already by its bytes. Null slots hold no value
// and are not compared.
#pragma once

#include <cstdint>

#include <arrow/type_fwd.h>

namespace tolvane {

// True when `a` and `b` have the same type, the same length and, slot by
// slot, the same nulls and the same bits in every value.
bool same_bits(const arrow::Array& a, const arrow::Array& b);

// True when the first `prefix.length()` slots of `whole` equal `prefix` so.
bool starts_with_bits(const arrow::Array& whole, const arrow::Array& prefix);

}  // namespace tolvane
