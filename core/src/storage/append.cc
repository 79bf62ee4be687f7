#include "storage/append.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>

#include <arrow/array.h>
#include <arrow/array/util.h>
#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "arrow_status.h"
#include "column_segment.h"
#include "field_lookup.h"
#include "ipc_stream.h"
#include "ipc_type_equality.h"
#include "memory_limit.h"
#include "schema_text.h"
#include "file_io.h"
#include "storage/append_memory.h"
#include "storage/store_lock.h"
#include "u64_values.h"

namespace tolvane {

namespace {

constexpr const char* kCreatedLsn = "_created_lsn";
constexpr const char* kDeletedLsn = "_deleted_lsn";

EngineError refused(const StoreKind& kind, std::string message) {
  return EngineError(kind.code_batch, std::move(message));
}

// The refusals that need only the decoded stream, in the order an append
// meets them.
Status check_stream(const StoreKind& kind, const DecodedIpcStream& stream) {
  const std::string word = kind.store_word;
  if (stream.total_rows == 0) return refused(kind, "cannot append empty " + word + " batch");
  const arrow::Schema& schema = *stream.schema;
  if (find_field_index(schema, kind.id_column)) {
    return refused(kind, word + " batches must not include " + kind.id_article + " '" +
                             kind.id_column + "' column; it is assigned by the store");
  }
  for (const char* reserved : {kCreatedLsn, kDeletedLsn}) {
    if (find_field_index(schema, reserved)) {
      return refused(kind, word + " batches must not include reserved column '" + reserved + "'");
    }
  }
  if (kind.requires_endpoints) {
    for (const char* endpoint : {"src", "dst"}) {
      std::optional<int> index = find_field_index(schema, endpoint);
      if (!index) return refused(kind, std::string("edge batch is missing required column ") + endpoint);
      if (schema.field(*index)->type()->id() != arrow::Type::UINT64) {
        return refused(kind, "edge 'src' and 'dst' must be UInt64 (nid) columns");
      }
    }
  }
  return ok_status();
}

arrow::FieldVector fields_without(const arrow::FieldVector& fields,
                                  std::initializer_list<std::string_view> names) {
  arrow::FieldVector kept;
  for (const auto& field : fields) {
    if (std::find(names.begin(), names.end(), field->name()) == names.end()) kept.push_back(field);
  }
  return kept;
}

std::vector<std::string> names_of(const arrow::FieldVector& fields) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const auto& field : fields) names.push_back(field->name());
  return names;
}

// Failures of building the stamped batches, followed by Arrow's text.
constexpr const char* kConstructionFailed = "record batch construction failed: ";

// The memory the append is about to hold is sized by declared counts, so
// it is checked against what the process can have before the store is
// locked or anything allocated, and refused as its failed allocation would
// be. The copies of message bodies that the decoding made are held beside
// them.
Status check_append_fits(const DecodedIpcStream& stream) {
  const uint64_t peak = saturating_add(append_peak_bytes(stream.batches), stream.copied_bytes);
  return from_arrow(check_memory_request(peak), code::kStoredData, kConstructionFailed);
}

Result<std::shared_ptr<arrow::Buffer>> allocate_u64(int64_t rows) {
  TVN_ASSIGN_OR_RETURN(
      std::unique_ptr<arrow::Buffer> buffer,
      from_arrow(arrow::AllocateBuffer(rows * static_cast<int64_t>(sizeof(uint64_t))),
                 code::kStoredData, kConstructionFailed));
  return std::shared_ptr<arrow::Buffer>(std::move(buffer));
}

// Ids first_id .. first_id + rows - 1. A batch whose ids would pass the
// largest u64 gets none: its id column is then empty, and the batch fails
// its construction check instead of wrapping around.
Result<std::shared_ptr<arrow::Array>> id_column(uint64_t first_id, int64_t rows) {
  bool fits = static_cast<uint64_t>(rows) <= UINT64_MAX - first_id;
  int64_t length = fits ? rows : 0;
  TVN_ASSIGN_OR_RETURN(auto buffer, allocate_u64(length));
  auto* ids = reinterpret_cast<uint64_t*>(buffer->mutable_data());
  std::iota(ids, ids + length, first_id);
  return std::shared_ptr<arrow::Array>(std::make_shared<arrow::UInt64Array>(length, buffer));
}

Result<std::shared_ptr<arrow::Array>> constant_column(uint64_t value, int64_t rows) {
  TVN_ASSIGN_OR_RETURN(auto buffer, allocate_u64(rows));
  auto* values = reinterpret_cast<uint64_t*>(buffer->mutable_data());
  std::fill(values, values + rows, value);
  return std::shared_ptr<arrow::Array>(std::make_shared<arrow::UInt64Array>(rows, buffer));
}

Result<std::shared_ptr<arrow::Array>> null_column(int64_t rows) {
  return from_arrow(arrow::MakeArrayOfNull(arrow::uint64(), rows), code::kStoredData,
                    kConstructionFailed);
}

std::shared_ptr<arrow::Schema> stamped_schema(const StoreKind& kind, const arrow::Schema& incoming) {
  arrow::FieldVector fields;
  fields.reserve(static_cast<size_t>(incoming.num_fields()) + 3);
  fields.push_back(arrow::field(kind.id_column, arrow::uint64(), /*nullable=*/false));
  for (const auto& field : incoming.fields()) fields.push_back(field);
  fields.push_back(arrow::field(kCreatedLsn, arrow::uint64(), /*nullable=*/false));
  fields.push_back(arrow::field(kDeletedLsn, arrow::uint64(), /*nullable=*/true));
  return arrow::schema(std::move(fields));
}

// Checks a built batch as record batch construction does: column count,
// types and lengths, and no nulls where the schema says a column has none.
Status check_constructed(const arrow::RecordBatch& batch) {
  arrow::Status status = batch.Validate();
  if (status.ok()) {
    for (int i = 0; i < batch.num_columns(); ++i) {
      if (!batch.schema()->field(i)->nullable() && batch.column(i)->null_count() > 0) {
        status = arrow::Status::Invalid("Column '", batch.schema()->field(i)->name(),
                                        "' is declared as non-nullable but contains null values");
        break;
      }
    }
  }
  return from_arrow(status, code::kStoredData, kConstructionFailed);
}

// Stamps every batch: the id column numbered on from `first_id` across all
// batches, the caller's columns shared as they are, `_created_lsn` and a
// null `_deleted_lsn`.
Result<RecordBatches> stamp_batches(const StoreKind& kind, const DecodedIpcStream& stream,
                                    uint64_t first_id, uint64_t created_lsn) {
  auto schema = stamped_schema(kind, *stream.schema);
  RecordBatches stamped;
  stamped.reserve(stream.batches.size());
  uint64_t running = first_id;
  for (const auto& batch : stream.batches) {
    int64_t rows = batch->num_rows();
    arrow::ArrayVector columns;
    columns.reserve(static_cast<size_t>(batch->num_columns()) + 3);
    TVN_ASSIGN_OR_RETURN(auto ids, id_column(running, rows));
    columns.push_back(std::move(ids));
    for (const auto& column : batch->columns()) columns.push_back(column);
    TVN_ASSIGN_OR_RETURN(auto created, constant_column(created_lsn, rows));
    columns.push_back(std::move(created));
    TVN_ASSIGN_OR_RETURN(auto deleted, null_column(rows));
    columns.push_back(std::move(deleted));
    auto out = arrow::RecordBatch::Make(schema, rows, std::move(columns));
    TVN_RETURN_IF_ERROR(check_constructed(*out));
    stamped.push_back(std::move(out));
    running += static_cast<uint64_t>(rows);
  }
  return stamped;
}

// The schema of the store's oldest chunk, or none for a store without
// chunks. Only the chunk's schema message is decoded.
Result<std::optional<std::shared_ptr<arrow::Schema>>> first_chunk_schema(const Store& store) {
  if (store.manifest.chunks.empty()) return std::optional<std::shared_ptr<arrow::Schema>>();
  TVN_ASSIGN_OR_RETURN(std::string path, chunk_file_path(store.dir, store.manifest.chunks.front()));
  TVN_ASSIGN_OR_RETURN(auto schema, read_segment_stream_schema(path));
  return std::optional<std::shared_ptr<arrow::Schema>>(std::move(schema));
}

// Writes the stamped stream as the chunk file and reads the file's
// information back. The footer's counts and schema text are those of the
// stamped batches, which were built here from fully validated input: the
// stream need not be decoded again to learn them.
Result<ColumnSegmentInfo> write_chunk(const std::string& path, const RecordBatches& stamped,
                                      const arrow::Buffer& encoded) {
  ColumnSegmentFooter footer;
  footer.codec = "none";
  for (const auto& batch : stamped) footer.row_count += static_cast<uint64_t>(batch->num_rows());
  footer.batch_count = stamped.size();
  footer.schema = schema_debug_text(*stamped.front()->schema());
  footer.uncompressed_size = static_cast<uint64_t>(encoded.size());
  footer.payload_size = footer.uncompressed_size;
  std::span<const uint8_t> payload(encoded.data(), static_cast<size_t>(encoded.size()));
  // Chunk files are written under the store lock only.
  TVN_ASSIGN_OR_RETURN(ReadFile written,
                       write_segment_file(path, payload, footer, Writers::kSerializedByCaller));
  return read_column_segment_info(std::move(written), path);
}

// Brings the store's manifest up to date under the store lock: another
// appender may have rewritten it since the store was opened. A file whose
// stamp is the one read at opening holds the same text, so it is not read
// again.
Status refresh_manifest(Store& store) {
  std::optional<ManifestStamp> now = stamp_store_manifest(store.dir);
  if (now && store.source.stamp && *now == *store.source.stamp) return ok_status();
  TVN_ASSIGN_OR_RETURN(store.manifest, read_store_manifest(*store.kind, store.dir, &store.source));
  return ok_status();
}

}  // namespace

std::string chunk_relative_path(uint64_t chunk_number) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "chunks/%08" PRIu64 ".col", chunk_number);
  return buf;
}

Status check_column_drift(const StoreKind& kind, const arrow::Schema& first_chunk,
                          const arrow::Schema& incoming) {
  arrow::FieldVector stored = fields_without(first_chunk.fields(), {kind.id_column});
  stored = fields_without(stored, {kCreatedLsn, kDeletedLsn});
  arrow::FieldVector fresh = fields_without(incoming.fields(), {kCreatedLsn, kDeletedLsn});
  std::vector<std::string> stored_names = names_of(stored);
  std::vector<std::string> fresh_names = names_of(fresh);
  if (stored_names != fresh_names) {
    return refused(kind, std::string(kind.batch_label) + " column drift: expected " +
                             quoted_name_list(stored_names) + ", got " + quoted_name_list(fresh_names));
  }
  for (size_t i = 0; i < stored.size(); ++i) {
    // Types are compared as the streams record them: the first chunk was
    // read back from a stream, the incoming batch arrives as one.
    if (!same_ipc_type(stored[i]->type(), fresh[i]->type())) {
      return refused(kind, std::string(kind.batch_label) + " column " + stored[i]->name() +
                               " type mismatch: " + data_type_display(*stored[i]->type()) + " vs " +
                               data_type_display(*fresh[i]->type()));
    }
  }
  return ok_status();
}

Result<ChunkRef> append_batch(Store& store, std::span<const uint8_t> ipc_stream,
                              uint64_t created_lsn) {
  const StoreKind& kind = *store.kind;
  TVN_ASSIGN_OR_RETURN(DecodedIpcStream stream, decode_ipc_stream(ipc_stream));
  TVN_RETURN_IF_ERROR(check_stream(kind, stream));
  TVN_RETURN_IF_ERROR(check_append_fits(stream));

  // From here to the manifest rewrite the store is ours alone, and we build
  // on the chunk list as it is now on disk.
  TVN_ASSIGN_OR_RETURN(StoreLock lock, StoreLock::acquire(store.dir));
  TVN_RETURN_IF_ERROR(refresh_manifest(store));

  TVN_ASSIGN_OR_RETURN(auto first_schema, first_chunk_schema(store));
  if (first_schema) TVN_RETURN_IF_ERROR(check_column_drift(kind, **first_schema, *stream.schema));

  const uint64_t start = store.manifest.next_id;
  TVN_ASSIGN_OR_RETURN(RecordBatches stamped, stamp_batches(kind, stream, start, created_lsn));
  std::string relative = chunk_relative_path(store.manifest.chunks.size());
  std::string full = join_path(store.dir, relative);
  TVN_ASSIGN_OR_RETURN(auto encoded,
                       encode_ipc_stream(stamped));
  TVN_ASSIGN_OR_RETURN(ColumnSegmentInfo info, write_chunk(full, stamped, *encoded));

  const uint64_t rows = info.footer.row_count;
  ChunkRef chunk{relative, rows, start, start + rows};
  store.manifest.chunks.push_back(chunk);
  store.manifest.next_id = start + rows;
  if (kind.has_schema_text && store.manifest.schema.empty()) {
    store.manifest.schema = schema_json(stamped.front()->schema()->fields());
  }
  ManifestSource previous = std::exchange(store.source, ManifestSource{});
  TVN_RETURN_IF_ERROR(write_store_manifest(kind, store.dir, store.manifest, &previous));
  chunk.row_count = stream.total_rows;
  return chunk;
}

}  // namespace tolvane
