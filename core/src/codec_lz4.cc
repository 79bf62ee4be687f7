// LZ4 column payloads: one frame of the LZ4 frame format with independent
// blocks and no checksums, content size or dictionary id, its block size
// chosen from the input length.
#include <lz4frame.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "codec_backends.h"
#include "codec_output.h"
#include "little_endian.h"

namespace tolvane::codec_detail {

namespace {

struct CCtxFree {
  void operator()(LZ4F_cctx* c) const { LZ4F_freeCompressionContext(c); }
};
struct DCtxFree {
  void operator()(LZ4F_dctx* d) const { LZ4F_freeDecompressionContext(d); }
};

// 64 KiB blocks up to 64 KiB of input, 256 KiB up to 256 KiB, 4 MiB beyond;
// 1 MiB blocks are never used, so frames do not depend on the library's own
// block-size heuristics.
LZ4F_blockSizeID_t block_size_for(size_t input_size) {
  if (input_size <= 65536) return LZ4F_max64KB;
  if (input_size <= 262144) return LZ4F_max256KB;
  return LZ4F_max4MB;
}

// Placeholder source for empty inputs, which may have no data pointer.
constexpr uint8_t kNoBytes[1] = {0};

constexpr size_t kMinSpace = 64 * 1024;
constexpr uint32_t kFrameMagic = 0x184D2204;
// LZ4 cannot expand data by more than about 255 times (one length byte
// stands for at most 255 output bytes). A frame whose bound exceeds that,
// plus the one partly filled block, is damaged, and its bound is not used
// to size memory.
constexpr size_t kMaxExpansion = 256;

// The most bytes that the frames of `payload` can decode to, found by
// walking their headers and block sizes: a compressed block gives at most
// the frame's block maximum size, a stored block exactly its own size. Our
// frames fill every block but the last, so the bound is at most one block
// over. Nothing when the payload does not walk as plain LZ4 frames; the
// decoder then finds out what is wrong.
std::optional<size_t> decoded_size_bound(std::span<const uint8_t> payload) {
  constexpr uint8_t kBlockChecksum = 0x10, kContentSize = 0x08, kContentChecksum = 0x04,
                    kDictId = 0x01;
  const uint8_t* p = payload.data();
  const size_t size = payload.size();
  size_t pos = 0, bound = 0;
  while (pos < size) {
    const size_t frame_start = pos;
    if (size - pos < 7 || load_le32(p + pos) != kFrameMagic) return std::nullopt;
    uint8_t flags = p[pos + 4];
    unsigned block_id = (p[pos + 5] >> 4) & 7;
    if ((flags >> 6) != 1 || block_id < 4) return std::nullopt;
    const size_t block_max = size_t{1} << (2 * block_id + 8);
    pos += 7 + ((flags & kContentSize) ? 8 : 0) + ((flags & kDictId) ? 4 : 0);
    size_t frame_bound = 0;
    for (;;) {
      if (pos > size || size - pos < 4) return std::nullopt;
      uint32_t block = load_le32(p + pos);
      pos += 4;
      if (block == 0) break;  // the end mark
      size_t stored = block & 0x7FFFFFFFu;
      frame_bound += (block & 0x80000000u) ? stored : block_max;
      pos += stored + ((flags & kBlockChecksum) ? 4 : 0);
    }
    pos += (flags & kContentChecksum) ? 4 : 0;
    if (pos > size || frame_bound > kMaxExpansion * (pos - frame_start) + block_max) {
      return std::nullopt;
    }
    bound += frame_bound;
  }
  return bound;
}

}  // namespace

Result<Bytes> lz4_compress(std::span<const uint8_t> input) {
  const CodecStep& step = kLz4Compression;
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = block_size_for(input.size());
  // The library's own default links blocks; independent blocks are the
  // format's usual settings and what other frame readers expect.
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  LZ4F_cctx* raw = nullptr;
  size_t code = LZ4F_createCompressionContext(&raw, LZ4F_VERSION);
  std::unique_ptr<LZ4F_cctx, CCtxFree> cctx(raw);
  if (LZ4F_isError(code)) return step.failure(LZ4F_getErrorName(code));

  // The one-shot LZ4F_compressFrame would shrink the block size to fit the
  // input; the begin/update/end sequence keeps the size chosen above.
  TVN_ASSIGN_OR_RETURN(
      OutputBytes out,
      OutputBytes::allocate(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(input.size(), &prefs), step));
  auto produced = [&](size_t size) -> Status {
    if (LZ4F_isError(size)) return step.failure(LZ4F_getErrorName(size));
    out.commit(size);
    return ok_status();
  };
  std::span<uint8_t> space = out.space();
  TVN_RETURN_IF_ERROR(produced(LZ4F_compressBegin(cctx.get(), space.data(), space.size(), &prefs)));
  space = out.space();
  const uint8_t* src = input.empty() ? kNoBytes : input.data();
  TVN_RETURN_IF_ERROR(produced(
      LZ4F_compressUpdate(cctx.get(), space.data(), space.size(), src, input.size(), nullptr)));
  space = out.space();
  TVN_RETURN_IF_ERROR(
      produced(LZ4F_compressEnd(cctx.get(), space.data(), space.size(), nullptr)));
  return out.finish();
}

Result<Bytes> lz4_decompress(std::span<const uint8_t> payload) {
  const CodecStep& step = kLz4Decompression;
  LZ4F_dctx* raw = nullptr;
  size_t code = LZ4F_createDecompressionContext(&raw, LZ4F_VERSION);
  std::unique_ptr<LZ4F_dctx, DCtxFree> dctx(raw);
  if (LZ4F_isError(code)) return step.failure(LZ4F_getErrorName(code));

  // Frames written here hold no content size, but their block headers
  // bound what they decode to; otherwise guess that the payload expands.
  size_t guess = std::max(kMinSpace, payload.size() * 2);
  TVN_ASSIGN_OR_RETURN(OutputBytes out,
                       OutputBytes::allocate(decoded_size_bound(payload).value_or(guess), step));
  // Room for the decoder; it accepts any amount, so more is added only
  // when none is left.
  auto next_space = [&out]() -> Result<std::span<uint8_t>> {
    if (out.space().empty()) TVN_RETURN_IF_ERROR(out.grow(kMinSpace));
    return out.space();
  };
  size_t pos = 0;
  size_t hint = 1;  // nonzero: a frame (or the first one) is still open
  while (pos < payload.size()) {
    TVN_ASSIGN_OR_RETURN(std::span<uint8_t> dst, next_space());
    size_t dst_size = dst.size();
    size_t src_size = payload.size() - pos;
    hint = LZ4F_decompress(dctx.get(), dst.data(), &dst_size, payload.data() + pos, &src_size,
                           nullptr);
    if (LZ4F_isError(hint)) return step.failure(LZ4F_getErrorName(hint));
    out.commit(dst_size);
    pos += src_size;
  }
  // Output still held back by the decoder after the last input byte.
  while (hint != 0) {
    TVN_ASSIGN_OR_RETURN(std::span<uint8_t> dst, next_space());
    size_t dst_size = dst.size();
    size_t src_size = 0;
    hint = LZ4F_decompress(dctx.get(), dst.data(), &dst_size, kNoBytes, &src_size, nullptr);
    if (LZ4F_isError(hint)) return step.failure(LZ4F_getErrorName(hint));
    if (dst_size == 0 && hint != 0) return step.failure("incomplete frame");
    out.commit(dst_size);
  }
  return out.finish();
}

}  // namespace tolvane::codec_detail
