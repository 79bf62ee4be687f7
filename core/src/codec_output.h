// Output memory for the codecs: 64-byte aligned, never zero-filled first
// (a codec overwrites every byte it reports as used), grown on demand and
// handed over as an arrow::Buffer cut to the bytes produced. Skipping the
// zero fill matters: payloads run to hundreds of megabytes, and filling
// fresh memory costs about as much as decoding into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <arrow/buffer.h>

#include "codec_backends.h"
#include "error.h"

namespace tolvane::codec_detail {

class OutputBytes {
 public:
  // Memory for `capacity` bytes. An allocation that fails, here or in
  // grow(), is worded as a failure of `step`; so is a capacity beyond the
  // memory the process can have (check_memory_request), which is refused
  // without asking for it.
  static Result<OutputBytes> allocate(size_t capacity, const CodecStep& step);

  // The memory past the bytes used so far.
  std::span<uint8_t> space() const;
  // Marks `n` more bytes of space() as written.
  void commit(size_t n) { used_ += n; }
  size_t used() const { return used_; }

  // Grows the memory to hold at least `more` bytes past the used ones
  // (at least doubling it, so repeated growth stays linear), keeping the
  // used bytes.
  Status grow(size_t more);

  // The bytes written, as one buffer; the OutputBytes is spent.
  std::shared_ptr<arrow::Buffer> finish();

 private:
  OutputBytes(std::shared_ptr<arrow::ResizableBuffer> buffer, const CodecStep& step)
      : buffer_(std::move(buffer)), step_(step) {}
  std::shared_ptr<arrow::ResizableBuffer> buffer_;
  CodecStep step_;
  size_t used_ = 0;
};

}  // namespace tolvane::codec_detail
