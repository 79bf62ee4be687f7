// What Arrow's buffers and builders hold at their peak while a kernel fills
// them, for the memory reckonings to count before the kernel runs.
//
// A builder that does not know its final size grows by doubling its
// capacity (or to the size asked for, when that is more). Each growth is a
// reallocation, and an allocator that cannot grow in place allocates the
// new buffer and copies into it before it frees the old one: for that
// moment both are held. When the builder is finished its buffer is trimmed
// to what it holds, which may again copy. So a buffer grown to hold n
// bytes may have held, at once, its old capacity (under n) and the new one
// (up to twice the old): under 3n. A buffer reserved at once and never
// grown holds its reservation, and with its trimmed copy, the reservation
// and what it holds.
#pragma once

#include <cstdint>

namespace tolvane {

// The padded bytes of `count` values of `bits` bits each. Saturates.
uint64_t packed_bytes(uint64_t count, uint64_t bits);

// A buffer grown by doubling until it held `bytes`: thrice their padding.
uint64_t grown_buffer_bytes(uint64_t bytes);

// An Arrow array builder of `count` values of `width` bytes with their
// validity bits, which holds room for 32 values at least once it holds
// any. `grown`: it grew value by value (by doubling) instead of being
// reserved at once.
uint64_t array_builder_bytes(uint64_t count, uint64_t width, bool grown);

// The value buffer of a string gather: `reserved` bytes reserved up front,
// `copied` bytes copied into it, growing by doubling once they no longer
// fit.
uint64_t value_buffer_bytes(uint64_t reserved, uint64_t copied);

// What a string gather reserves up front: the mean value length of the
// `length` values it gathers from (`value_bytes` bytes in all) for each of
// the `gathered` values, reckoned in doubles as Arrow reckons it.
// Saturates.
uint64_t mean_reservation(uint64_t value_bytes, int64_t length, uint64_t gathered);

}  // namespace tolvane
