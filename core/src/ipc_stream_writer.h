// Writing record batches as one Arrow IPC stream.
//
// The stream is what Arrow's own stream writer writes (IPC metadata V5,
// continuation markers, bodies aligned to 64 bytes, no body compression),
// message for message, but for one decision: whether a batch's dictionary
// must be written again. Arrow's writer skips a dictionary that its value
// comparison calls equal to the one written before, or writes only the new
// entries of one that it calls an extension of it; that comparison takes
// -0.0 for 0.0 and one NaN for another, so a reader would get other bits
// than the batch held. Here a dictionary counts as the same, or as
// extended, only when its entries match bit for bit (bit_equality.h).
//
// Errors are "TVN-7001": "invalid Arrow IPC schema: " when the schema
// cannot be written, "Arrow IPC write failed: " for everything after it,
// each followed by the Arrow library's text.
#pragma once

#include <memory>

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>
#include <arrow/io/type_fwd.h>

#include "error.h"

namespace tolvane {

class IpcStreamWriter {
 public:
  // A writer of `schema`'s stream into `sink`, which receives every byte,
  // the schema message first.
  static Result<IpcStreamWriter> open(std::shared_ptr<arrow::Schema> schema,
                                      std::shared_ptr<arrow::io::OutputStream> sink);

  IpcStreamWriter(IpcStreamWriter&&) noexcept;
  IpcStreamWriter& operator=(IpcStreamWriter&&) noexcept;
  ~IpcStreamWriter();

  // Writes `batch`, after the dictionaries it needs that the stream does
  // not hold yet. A batch whose schema differs from the stream's only in
  // names, nullability or metadata, or in types that a stream records
  // alike (same_ipc_type), is written under the stream's schema: the
  // chunks of one store may differ so. Any other difference is refused.
  Status write(const std::shared_ptr<arrow::RecordBatch>& batch);

  // Writes the end-of-stream marker.
  Status close();

 private:
  struct State;
  explicit IpcStreamWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tolvane
