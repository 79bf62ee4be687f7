// Reading a store back: one Arrow IPC stream per chunk in manifest order,
// filtered to a snapshot when one is given, and the store summary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/buffer.h>

#include "codec.h"
#include "error.h"
#include "storage/store.h"

namespace tolvane {

// The stream of every chunk in order. Without a snapshot each is the
// chunk's stored stream byte for byte; with one, a new stream of the rows
// visible at it (every batch kept). `allocate` is called once per chunk,
// in order, for the memory that receives that chunk's stream, so a caller
// can own the results without another copy. The first error ends the scan.
Status scan_chunks_into(const std::string& store_dir, const std::vector<ChunkRef>& chunks,
                        std::optional<uint64_t> snapshot, const PayloadAllocator& allocate);

struct StoreSummary {
  uint64_t chunk_count = 0;
  uint64_t batch_count = 0;
  uint64_t row_count = 0;
  std::vector<std::string> field_names;
};

// Decodes every chunk, checks that all chunks have the same column names
// ("column segment schema drift while scanning store") and counts chunks,
// batches and rows. No snapshot applies.
Result<StoreSummary> summarize_store(const Store& store);

}  // namespace tolvane
