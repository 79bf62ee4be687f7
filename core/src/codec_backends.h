// The zstd and LZ4 halves of the column codecs, behind codec.h. Every
// failure is worded by the step that met it (`CodecStep`), so that all
// codecs report theirs the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <arrow/buffer.h>

#include "error.h"

namespace tolvane::codec_detail {

// One codec doing one thing, as its failures name it: "TVN-7001"
// "<codec> column <action> failed: " + the library's text.
struct CodecStep {
  std::string_view codec;   // "none", "lz4" or "zstd"
  std::string_view action;  // "compression" or "decompression"

  std::string failure_prefix() const;
  EngineError failure(std::string_view text) const;
};

inline constexpr CodecStep kZstdCompression{"zstd", "compression"};
inline constexpr CodecStep kZstdDecompression{"zstd", "decompression"};
inline constexpr CodecStep kLz4Compression{"lz4", "compression"};
inline constexpr CodecStep kLz4Decompression{"lz4", "decompression"};

using Bytes = std::shared_ptr<arrow::Buffer>;

// An owned copy of `bytes`; a failed allocation is worded by `step`.
Result<Bytes> copy_bytes(std::span<const uint8_t> bytes, const CodecStep& step);

Result<Bytes> zstd_compress(std::span<const uint8_t> input);
Result<Bytes> zstd_decompress(std::span<const uint8_t> payload);

// The total content size that every frame of `payload` declares, when all
// of them declare one and the total is one that the frames could produce.
std::optional<size_t> zstd_declared_size(std::span<const uint8_t> payload);

// Decodes `payload` into exactly `out`, whose size must be the declared
// content size of the payload's frames.
Status zstd_decompress_exact(std::span<const uint8_t> payload, std::span<uint8_t> out);

Result<Bytes> lz4_compress(std::span<const uint8_t> input);
Result<Bytes> lz4_decompress(std::span<const uint8_t> payload);

}  // namespace tolvane::codec_detail
