// The payload codecs of column segments: "none" (the IPC stream as it is),
// "lz4" (one LZ4 frame) and "zstd" (one Zstandard frame). Codec names are
// compared byte for byte; any other name is "TVN-7002".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <arrow/buffer.h>

#include "error.h"

namespace tolvane {

class ColumnCodec {
 public:
  enum class Kind { kNone, kLz4, kZstd };

  // Exactly "none", "lz4" or "zstd"; anything else (another case, blanks,
  // the empty name) is "TVN-7002" "unknown column codec: " + name.
  static Result<ColumnCodec> parse(std::string_view name);

  Kind kind() const { return kind_; }
  std::string_view name() const;

 private:
  explicit ColumnCodec(Kind kind) : kind_(kind) {}
  Kind kind_;
};

// Returns memory for `size` bytes that the callee fills completely, or null
// when it cannot be had. Lets a caller (a Python bytes object, say) own the
// destination so that no second copy is made.
using PayloadAllocator = std::function<uint8_t*(size_t size)>;

// Results are owned buffers of exactly the bytes produced, 64-byte aligned
// (so Arrow reads the IPC streams in them in place).

// The payload for `bytes` under `codec` ("none": a copy). Failures:
// "TVN-7002" for an unknown name; "TVN-7001" "zstd column compression
// failed: " / "lz4 column compression failed: " + the library's text.
Result<std::shared_ptr<arrow::Buffer>> compress_payload(std::span<const uint8_t> bytes,
                                              std::string_view codec);

// The IPC stream stored in `payload` under `codec`. zstd decodes frame after
// frame to the end of the payload; a payload that ends inside a frame (the
// empty payload included) is "zstd column decompression failed: incomplete
// frame". lz4 decodes its frames to the end. Other failures: "TVN-7002" for
// an unknown name; "TVN-7001" "zstd column decompression failed: " / "lz4
// column decompression failed: " + the library's text.
Result<std::shared_ptr<arrow::Buffer>> decompress_payload(std::span<const uint8_t> payload,
                                                std::string_view codec);

// As decompress_payload, but the result lands in memory from `allocate`,
// which is called at most once (exactly once on success; a decode that
// fails after it was called leaves that memory to the caller to release,
// its contents unspecified). Decoding writes straight into
// that memory when the output size is known in advance ("none", zstd frames
// that declare their content size); otherwise the output is decoded first
// and copied once. A null allocation is "TVN-7001" "cannot allocate N bytes
// for a column payload", and so is a known size beyond the memory the
// process can have (check_memory_request), for which `allocate` is not
// called. Returns the number of bytes written.
Result<size_t> decompress_payload_into(std::span<const uint8_t> payload,
                                       std::string_view codec,
                                       const PayloadAllocator& allocate);

// The "TVN-7001" error for an allocator that returned null.
EngineError payload_allocation_failed(size_t size);

}  // namespace tolvane
