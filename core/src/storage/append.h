// Appending one Arrow IPC stream to a node or edge store as one new,
// immutable chunk: decode, refuse what would break the store, check the
// columns against the store's first chunk, stamp ids and LSNs, write the
// chunk file, then rewrite the manifest.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <arrow/type_fwd.h>

#include "error.h"
#include "storage/store.h"

namespace tolvane {

// Appends `ipc_stream` to `store` with every row created at `created_lsn`
// and returns the new chunk's reference. The store is locked for the
// append and its manifest re-read under the lock, so `store.manifest` ends
// up as written. A failure before the chunk file is written leaves the
// disk untouched; after it, the manifest is unchanged. A stream whose
// stamped columns (the id, `_created_lsn` and `_deleted_lsn` columns,
// 24 bytes a row) exceed the memory the process can have is refused before
// the store is locked, as their failed allocation would be: "TVN-7001"
// "record batch construction failed: Out of memory: ...".
Result<ChunkRef> append_batch(Store& store, std::span<const uint8_t> ipc_stream,
                              uint64_t created_lsn);

// "chunks/" + the chunk number zero-padded to eight digits + ".col".
std::string chunk_relative_path(uint64_t chunk_number);

// Compares the stored columns (the first chunk's, less the id and LSN
// columns) with the incoming stream's: names, their number and order, then
// data types. Nullability and metadata are not compared.
Status check_column_drift(const StoreKind& kind, const arrow::Schema& first_chunk,
                          const arrow::Schema& incoming);

}  // namespace tolvane
