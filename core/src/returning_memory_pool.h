// A memory pool that gives large blocks back to the system as soon as they
// are freed.
//
// Reading a stream that grows a dictionary by deltas, Arrow's reader builds
// the whole dictionary anew after each delta and frees the one before it:
// a run of blocks each larger than the last. General-purpose allocators
// keep freed blocks for later requests, which blocks that only grow never
// fit, so the process's resident memory would follow the sum of the blocks
// rather than the largest of them. Here every block of at least
// kReturnedBlockBytes is mapped on its own and unmapped when freed; smaller
// ones come from Arrow's default pool.
#pragma once

#include <cstdint>

#include <arrow/memory_pool.h>

namespace tolvane {

inline constexpr int64_t kReturnedBlockBytes = 16384;

// The process's one such pool; it lives as long as the process.
arrow::MemoryPool* returning_memory_pool();

}  // namespace tolvane
