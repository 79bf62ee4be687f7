/*
 * Reads Arrow IPC streams held in memory into validated record batches, and writes batches back
 * out as one stream sized exactly. open() wraps the bytes in a message reader whose filters refuse
 * compressed bodies and align misaligned ones, opens Arrow's stream reader over it, and restores
 * the stream's map child names in the schema. Every batch passes through next_validated() and is
 * then relabelled to that schema. read_all() also shares delta-grown dictionaries among the
 * batches it keeps. Encoding writes the stream twice: once to count its bytes, then in place into
 * the caller's memory.
 */
#include "ipc_stream.h"

#include <algorithm>

#include <arrow/io/memory.h>
#include <arrow/ipc/message.h>
#include <arrow/ipc/options.h>
#include <arrow/ipc/reader.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include "arrow_status.h"
#include "ipc_batch_validation.h"
#include "ipc_body_alignment.h"
#include "ipc_body_guard.h"
#include "ipc_map_names.h"
#include "ipc_type_equality.h"
#include "returning_memory_pool.h"
#include "schema_text.h"
#include "u64_values.h"

namespace tolvane {

namespace {

constexpr const char* kWriteFailed = "Arrow IPC write failed: ";

arrow::ipc::IpcReadOptions read_options() {
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  // With threads off, all decoding runs on the caller's thread.
  options.use_threads = false;
  // Message bodies reach the reader aligned (align_message_bodies), so no
  // buffer is copied here; should one still be misaligned for its type, it
  // is copied rather than handed to kernels that assume alignment.
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  // The dictionaries the reader joins after each delta, ever larger, go
  // back to the system once the next one replaces them.
  options.memory_pool = reusing_memory_pool();
  return options;
}

}  // namespace

// The buffer only points at the span's bytes and owns nothing, so it keeps nothing alive.
std::shared_ptr<arrow::Buffer> borrow_bytes(std::span<const uint8_t> bytes) {
  return std::make_shared<arrow::Buffer>(bytes.data(), static_cast<int64_t>(bytes.size()));
}

IpcBatchReader::IpcBatchReader(std::unique_ptr<BlockReuse> block_reuse,
                               std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader,
                               std::shared_ptr<arrow::Schema> schema,
                               std::shared_ptr<BodyCopies> body_copies,
                               const IpcReadWording& wording)
    : block_reuse_(std::move(block_reuse)),
      reader_(std::move(reader)),
      schema_(std::move(schema)),
      body_copies_(std::move(body_copies)),
      wording_(wording) {}

Result<IpcBatchReader> IpcBatchReader::open(std::shared_ptr<arrow::Buffer> stream,
                                            const IpcReadWording& wording) {
  auto block_reuse = std::make_unique<BlockReuse>();
  // The same counter is handed to the aligning filter and kept by the reader, and copied_bytes()
  // reads it.
  auto body_copies = std::make_shared<BodyCopies>();
  auto input = std::make_shared<arrow::io::BufferReader>(stream);
  // Arrow's reader reads every message in stream order; the filters only
  // refuse compressed bodies and align misaligned ones.
  auto messages = align_message_bodies(
      refuse_compressed_bodies(arrow::ipc::MessageReader::Open(input)), body_copies);
  // Opening reads the schema message, so a stream whose first message is not a readable schema
  // fails here with wording.invalid_stream.
  TVN_ASSIGN_OR_RETURN(
      std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader,
      from_arrow(arrow::ipc::RecordBatchStreamReader::Open(std::move(messages), read_options()),
                 wording.code, wording.invalid_stream));
  // The names are recovered by walking the original `stream` bytes, not the filtered messages.
  std::shared_ptr<arrow::Schema> schema = with_recorded_map_names(reader->schema(), stream);
  return IpcBatchReader(std::move(block_reuse), std::move(reader), std::move(schema),
                        std::move(body_copies), wording);
}

// Saturating, so a huge total stays at the top of uint64_t instead of wrapping to a small number.
uint64_t IpcBatchReader::copied_bytes() const {
  return saturating_add(body_copies_->bytes, dictionaries_.held_bytes());
}

// A read error and a validation failure both carry wording_.invalid_batch; a null batch marks the
// end and is returned without validation.
Result<std::shared_ptr<arrow::RecordBatch>> IpcBatchReader::next_validated() {
  TVN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch,
                       from_arrow(reader_->Next(), wording_.code, wording_.invalid_batch));
  if (!batch) return batch;
  // Offsets, lengths and dictionary indices from outside are checked
  // before any code trusts them.
  TVN_RETURN_IF_ERROR(from_arrow(dictionaries_.validate(*batch, validate_batch_full),
                                 wording_.code, wording_.invalid_batch));
  return batch;
}

std::shared_ptr<arrow::RecordBatch> IpcBatchReader::under_stream_schema(
    std::shared_ptr<arrow::RecordBatch> batch) const {
  // Batches carry the stream's schema, map child names included.
  if (schema_ == reader_->schema()) return batch;
  return relabel_batch(schema_, *batch);
}

// Unlike read_all(), no dictionary is shared here, so for batches read this way copied_bytes()
// grows only with aligned bodies.
Result<std::shared_ptr<arrow::RecordBatch>> IpcBatchReader::next() {
  TVN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, next_validated());
  if (!batch) return batch;
  return under_stream_schema(std::move(batch));
}

// The order is validate, share dictionaries, relabel, then keep, so `keep` always sees batches
// under the stream's schema.
Status IpcBatchReader::read_all(RecordBatches& held, const KeepBatch& keep) {
  for (;;) {
    TVN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, next_validated());
    if (!batch) return ok_status();
    // share() may return a different batch, and that one replaces the batch read.
    TVN_ASSIGN_OR_RETURN(batch, from_arrow(dictionaries_.share(batch, body_copies_->bytes),
                                           wording_.code, wording_.invalid_batch));
    batch = under_stream_schema(std::move(batch));
    if (keep) {
      TVN_ASSIGN_OR_RETURN(batch, keep(std::move(batch)));
    }
    held.push_back(std::move(batch));
    // This runs after the push, so the batch just read is among those rebase() is given.
    if (dictionaries_.outgrown()) dictionaries_.rebase(held);
  }
}

// Rows are summed only after every batch is read; a failure in read_all() returns the error and no
// partial result.
Result<DecodedIpcStream> decode_ipc_stream(std::shared_ptr<arrow::Buffer> stream) {
  TVN_ASSIGN_OR_RETURN(IpcBatchReader reader, IpcBatchReader::open(std::move(stream)));
  DecodedIpcStream decoded;
  decoded.schema = reader.schema();
  TVN_RETURN_IF_ERROR(reader.read_all(decoded.batches));
  for (const auto& batch : decoded.batches) {
    decoded.total_rows += static_cast<uint64_t>(batch->num_rows());
  }
  // Taken after read_all(), so it includes the dictionary copies made while sharing.
  decoded.copied_bytes = reader.copied_bytes();
  return decoded;
}

Result<DecodedIpcStream> decode_ipc_stream(std::span<const uint8_t> bytes) {
  return decode_ipc_stream(borrow_bytes(bytes));
}

namespace {

// Writes the stream of `batches` under `schema` into `sink`, end marker
// included.
Status write_stream(const std::shared_ptr<arrow::Schema>& schema, const RecordBatches& batches,
                    std::shared_ptr<arrow::io::OutputStream> sink) {
  // Opening writes the schema message, so a stream of no batches still holds the schema and the
  // end marker.
  TVN_ASSIGN_OR_RETURN(IpcStreamWriter writer, IpcStreamWriter::open(schema, std::move(sink)));
  for (const auto& batch : batches) TVN_RETURN_IF_ERROR(writer.write(batch));
  return writer.close();
}

}  // namespace

// The lambda keeps the allocated buffer in `stream`, so the buffer returned owns exactly the bytes
// written. A failed allocation gives null, which encode_ipc_stream_into reports as its allocation
// error.
Result<std::shared_ptr<arrow::Buffer>> encode_ipc_stream(const RecordBatches& batches) {
  std::shared_ptr<arrow::Buffer> stream;
  auto allocate = [&stream](size_t size) -> uint8_t* {
    auto allocated = arrow::AllocateBuffer(static_cast<int64_t>(size));
    if (!allocated.ok()) return nullptr;
    stream = std::move(allocated).ValueUnsafe();
    return stream->mutable_data();
  };
  TVN_RETURN_IF_ERROR(encode_ipc_stream_into(batches, allocate));
  return stream;
}

Result<size_t> encode_ipc_stream_into(const RecordBatches& batches,
                                      const std::function<uint8_t*(size_t size)>& allocate) {
  // An empty list has no first batch to take the schema from.
  if (batches.empty()) {
    return EngineError(code::kStoredData, "cannot write an empty Arrow IPC stream");
  }
  return encode_ipc_stream_into(batches.front()->schema(), batches, allocate);
}

Result<size_t> encode_ipc_stream_into(const std::shared_ptr<arrow::Schema>& schema,
                                      const RecordBatches& batches,
                                      const std::function<uint8_t*(size_t size)>& allocate) {
  // MockOutputStream keeps no bytes and only tracks how far it was written, which gives the exact
  // length of the stream.
  auto counter = std::make_shared<arrow::io::MockOutputStream>();
  TVN_RETURN_IF_ERROR(write_stream(schema, batches, counter));
  const int64_t size = counter->GetExtentBytesWritten();

  // The allocator is called once, with the counted length.
  uint8_t* out = allocate(static_cast<size_t>(size));
  if (out == nullptr) {
    return EngineError(code::kStoredData,
                       "cannot allocate " + std::to_string(size) + " bytes for an Arrow IPC stream");
  }
  auto target = std::make_shared<arrow::MutableBuffer>(out, size);
  auto in_place = std::make_shared<arrow::io::FixedSizeBufferWriter>(std::move(target));
  // The second pass writes what the first one counted: running past the
  // end is refused by the fixed-size writer, and stopping short would hand
  // out bytes nobody wrote.
  TVN_RETURN_IF_ERROR(write_stream(schema, batches, in_place));
  // Tell() gives how far the second pass wrote, which is compared with the count from the first
  // pass.
  TVN_ASSIGN_OR_RETURN(int64_t written,
                       from_arrow(in_place->Tell(), code::kStoredData, kWriteFailed));
  if (written != size) {
    return EngineError(code::kStoredData, std::string(kWriteFailed) + "stream length changed");
  }
  return static_cast<size_t>(size);
}

// open() reads only the schema message, so no batch body is touched.
Result<std::shared_ptr<arrow::Schema>> read_ipc_schema(std::shared_ptr<arrow::Buffer> stream) {
  TVN_ASSIGN_OR_RETURN(IpcBatchReader reader, IpcBatchReader::open(std::move(stream)));
  return reader.schema();
}

// Batches go through next(), so each one is validated in full before it is counted and is released
// on the next turn of the loop.
Result<IpcStreamSummary> inspect_ipc_stream(std::span<const uint8_t> bytes) {
  TVN_ASSIGN_OR_RETURN(IpcBatchReader reader, IpcBatchReader::open(borrow_bytes(bytes)));
  IpcStreamSummary summary;
  summary.schema_text = schema_debug_text(*reader.schema());
  for (;;) {
    // A read or validation error ends the call with that error, not with a partial count.
    TVN_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, reader.next());
    if (!batch) break;
    summary.batch_count += 1;
    summary.row_count += static_cast<uint64_t>(batch->num_rows());
  }
  return summary;
}

}  // namespace tolvane
