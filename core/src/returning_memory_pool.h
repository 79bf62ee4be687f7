// A memory pool that gives large blocks back to the system once they are
// freed.
//
// Reading a stream that grows a dictionary by deltas, Arrow's reader builds
// the whole dictionary anew after each delta and frees the one before it:
// a run of blocks each larger than the last. General-purpose allocators
// keep freed blocks for later requests, which blocks that only grow never
// fit, so the process's resident memory would follow the sum of the blocks
// rather than the largest of them. Here every block of at least
// kReturnedBlockBytes is mapped on its own, with an eighth more room than
// asked for, and unmapped when freed; smaller ones come from Arrow's
// default pool.
//
// A second such pool, for the blocks Arrow's reader allocates, keeps the
// last few blocks freed while a BlockReuse is alive, for requests they have
// room for: the next dictionary, a little larger than the one freed before
// the last, then fits in its memory, which saves the system clearing new
// pages for it. They are unmapped when the last BlockReuse ends, so nothing
// is kept between calls.
#pragma once

#include <cstdint>

#include <arrow/memory_pool.h>

namespace tolvane {

inline constexpr int64_t kReturnedBlockBytes = 16 * 1024;

// The process's pool that keeps nothing; it lives as long as the process.
arrow::MemoryPool* returning_memory_pool();

// The process's pool that keeps freed blocks while a BlockReuse is alive.
arrow::MemoryPool* reusing_memory_pool();

// The reusing pool keeps freed blocks while one of these is alive.
class BlockReuse {
 public:
  BlockReuse();
  ~BlockReuse();
  BlockReuse(const BlockReuse&) = delete;
  BlockReuse& operator=(const BlockReuse&) = delete;
};

}  // namespace tolvane
