// Arrow IPC streams in memory: reading them into record batches, writing
// record batches as one stream, and summarising a stream. Every batch read
// here has passed a full validation before anyone sees it, and batches
// whose bodies use the IPC format's own compression are refused.
//
// Errors are "TVN-7001": "invalid Arrow IPC stream: " (the stream cannot be
// opened, i.e. its schema message cannot be read), "invalid Arrow IPC
// batch: " (a later message cannot be read or its batch is invalid),
// "invalid Arrow IPC schema: " (a writer cannot be created) and "Arrow IPC
// write failed: ", each followed by the Arrow library's text. A reader may
// be given other words for its two (IpcReadWording).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>
#include <arrow/io/type_fwd.h>
#include <arrow/ipc/type_fwd.h>

#include "error.h"
#include "ipc_dictionary_sharing.h"
#include "ipc_stream_writer.h"
#include "returning_memory_pool.h"

namespace tolvane {

using RecordBatches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

struct BodyCopies;

// A non-owning arrow::Buffer over `bytes`. Whatever is read from it points
// into `bytes`, which must stay alive and unchanged while it is in use.
std::shared_ptr<arrow::Buffer> borrow_bytes(std::span<const uint8_t> bytes);

// How a reader words its failures: the code, then the prefix put before
// the Arrow library's text when the stream cannot be opened, and the one
// when a later message cannot be read or its batch is invalid. A caller
// that reports streams of its own (a query's scan) words them its way.
struct IpcReadWording {
  const char* code;
  const char* invalid_stream;
  const char* invalid_batch;
};

// The wording of stored streams, used unless a caller gives another.
inline constexpr IpcReadWording kStoredStreamWording{
    code::kStoredData, "invalid Arrow IPC stream: ", "invalid Arrow IPC batch: "};

// Reads one stream batch by batch.
class IpcBatchReader {
 public:
  // Opens a reader over `stream` and reads its schema message. The
  // batches read share `stream`'s memory (no copy is made); an owning
  // buffer is kept alive by them, a borrowed one must outlive them.
  // `wording` words every failure of the reader.
  static Result<IpcBatchReader> open(std::shared_ptr<arrow::Buffer> stream,
                                     const IpcReadWording& wording = kStoredStreamWording);

  // The schema as the stream records it: the names of map children are
  // the stream's own (with_recorded_map_names), and so are the batches'.
  const std::shared_ptr<arrow::Schema>& schema() const { return schema_; }

  // The next batch, validated in full, or null at the end of the stream
  // (its end-of-stream marker, or the end of the bytes after a complete
  // message).
  Result<std::shared_ptr<arrow::RecordBatch>> next();

  // What becomes of a batch that read_all() keeps: the batch itself, or
  // one made from it that keeps its dictionaries as they are (a filter's
  // result does).
  using KeepBatch =
      std::function<Result<std::shared_ptr<arrow::RecordBatch>>(std::shared_ptr<arrow::RecordBatch>)>;

  // Every batch left, as next() reads them, each passed through `keep`
  // (when given) and appended to `held`; a failure leaves the batches
  // before it there. Batches whose dictionaries grew from one another by
  // deltas share one copy of it (see ipc_dictionary_sharing.h), so the
  // batches held cost about what the stream does.
  Status read_all(RecordBatches& held, const KeepBatch& keep = nullptr);

  // The bytes that the batches read so far hold beside the stream: message
  // bodies copied to align them (see ipc_body_alignment.h) and the copy of
  // each dictionary that read_all() shares.
  uint64_t copied_bytes() const;

 private:
  IpcBatchReader(std::unique_ptr<BlockReuse> block_reuse,
                 std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader,
                 std::shared_ptr<arrow::Schema> schema, std::shared_ptr<BodyCopies> body_copies,
                 const IpcReadWording& wording);
  // The next batch, validated, before it is relabelled to the schema.
  Result<std::shared_ptr<arrow::RecordBatch>> next_validated();
  // `batch` under schema(), whose map child names are the stream's own.
  std::shared_ptr<arrow::RecordBatch> under_stream_schema(
      std::shared_ptr<arrow::RecordBatch> batch) const;

  // Declared first, so that it ends after the reader has freed what it
  // holds (see returning_memory_pool.h).
  std::unique_ptr<BlockReuse> block_reuse_;
  std::shared_ptr<arrow::ipc::RecordBatchStreamReader> reader_;
  std::shared_ptr<arrow::Schema> schema_;
  std::shared_ptr<BodyCopies> body_copies_;
  StreamDictionaries dictionaries_;
  IpcReadWording wording_;
};

struct DecodedIpcStream {
  std::shared_ptr<arrow::Schema> schema;
  RecordBatches batches;  // in stream order
  uint64_t total_rows = 0;
  uint64_t copied_bytes = 0;  // IpcBatchReader::copied_bytes, held by the batches
};

// Every batch of `stream`. The batches share the stream's memory: an
// owning buffer is kept alive by them; with the span overload the caller's
// bytes must outlive the batches (and every array taken from them).
Result<DecodedIpcStream> decode_ipc_stream(std::shared_ptr<arrow::Buffer> stream);
Result<DecodedIpcStream> decode_ipc_stream(std::span<const uint8_t> bytes);

// One stream holding `batches` under the first batch's schema. An empty
// list is "cannot write an empty Arrow IPC stream". The memory is sized
// exactly (see encode_ipc_stream_into).
Result<std::shared_ptr<arrow::Buffer>> encode_ipc_stream(const RecordBatches& batches);

// The same stream, byte for byte, written into memory that `allocate`
// gives for exactly its length: the stream is measured first by a writer
// that only counts bytes, then written in place, so no buffer grows and
// nothing is copied afterwards. Returns the length. An allocator that
// gives null is "cannot allocate N bytes for an Arrow IPC stream".
Result<size_t> encode_ipc_stream_into(const RecordBatches& batches,
                                      const std::function<uint8_t*(size_t size)>& allocate);

// The same under `schema`, which every batch has; `batches` may be empty,
// giving a stream of the schema alone.
Result<size_t> encode_ipc_stream_into(const std::shared_ptr<arrow::Schema>& schema,
                                      const RecordBatches& batches,
                                      const std::function<uint8_t*(size_t size)>& allocate);

// The schema of a stream, read from its first message; no batch is read.
Result<std::shared_ptr<arrow::Schema>> read_ipc_schema(std::shared_ptr<arrow::Buffer> stream);

struct IpcStreamSummary {
  std::string schema_text;  // schema_debug_text, taken before any batch
  uint64_t batch_count = 0;
  uint64_t row_count = 0;
};

// Opens the stream, renders its schema text, then reads and counts every
// batch. Nothing read is kept beyond the call.
Result<IpcStreamSummary> inspect_ipc_stream(std::span<const uint8_t> bytes);

}  // namespace tolvane
