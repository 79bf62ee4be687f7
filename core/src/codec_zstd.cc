// Zstandard column payloads: one frame written by a streaming context at
// level 3 with the content size recorded; frames read one after another
// until the payload ends.
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "codec_backends.h"
#include "codec_output.h"

namespace tolvane::codec_detail {

namespace {

// The compressor's output room per call.
constexpr size_t kCompressChunk = 32 * 1024;
constexpr int kCompressionLevel = 3;
// A zstd block of at most 128 KiB can be encoded in four bytes (an RLE
// block), so no payload expands by more than this factor. A declared
// content size beyond it is a lie and is not trusted for allocation.
constexpr size_t kMaxExpansion = 128 * 1024 / 4;
constexpr const char* kIncompleteFrame = "incomplete frame";

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Applies one setting; the library's error name on failure.
Status check(size_t code) {
  if (ZSTD_isError(code)) return kZstdCompression.failure(ZSTD_getErrorName(code));
  return ok_status();
}

// Output memory for the decoder that grows as the frames decode: first to
// the size they declare (when they do), then geometrically.
class GrowingOutput {
 public:
  explicit GrowingOutput(OutputBytes memory) : memory_(std::move(memory)) {}
  Status next_space(std::span<uint8_t>& space) {
    if (memory_.space().empty()) {
      TVN_RETURN_IF_ERROR(memory_.grow(std::max(ZSTD_DStreamOutSize(), memory_.used())));
    }
    space = memory_.space();
    return ok_status();
  }
  void commit(size_t n) { memory_.commit(n); }
  Bytes take() { return memory_.finish(); }

 private:
  OutputBytes memory_;
};

// The caller's memory, of exactly the declared size.
class FixedOutput {
 public:
  explicit FixedOutput(std::span<uint8_t> memory) : memory_(memory) {}
  Status next_space(std::span<uint8_t>& space) {
    space = memory_.subspan(used_);
    return ok_status();
  }
  void commit(size_t n) { used_ += n; }
  size_t used() const { return used_; }

 private:
  std::span<uint8_t> memory_;
  size_t used_ = 0;
};

// Streams every frame of `payload` into `out`. The payload must end exactly
// where a frame ends.
template <typename Output>
Status decode_frames(std::span<const uint8_t> payload, Output& out) {
  const CodecStep& step = kZstdDecompression;
  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return step.failure("cannot create a decompression context");
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  for (;;) {
    std::span<uint8_t> space;
    TVN_RETURN_IF_ERROR(out.next_space(space));
    ZSTD_outBuffer ob{space.data(), space.size(), 0};
    size_t consumed_before = in.pos;
    size_t hint = ZSTD_decompressStream(dctx.get(), &ob, &in);
    if (ZSTD_isError(hint)) return step.failure(ZSTD_getErrorName(hint));
    out.commit(ob.pos);
    if (hint == 0 && in.pos == in.size) return ok_status();
    bool progressed = ob.pos > 0 || in.pos > consumed_before;
    if (!progressed && ob.size == 0) return step.failure("content larger than its declared size");
    if (in.pos == in.size && ob.pos < ob.size) return step.failure(kIncompleteFrame);
  }
}

}  // namespace

Result<Bytes> zstd_compress(std::span<const uint8_t> input) {
  const CodecStep& step = kZstdCompression;
  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return step.failure("cannot create a compression context");
  ZSTD_CCtx* c = cctx.get();
  for (size_t code : {ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, kCompressionLevel),
                      ZSTD_CCtx_loadDictionary(c, nullptr, 0),
                      ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1),
                      ZSTD_CCtx_setPledgedSrcSize(c, input.size())}) {
    TVN_RETURN_IF_ERROR(check(code));
  }
  // The frame goes into memory that can hold any frame of this input, so
  // nothing is moved or copied as it grows. The compressor still sees
  // 32 KiB of room per call: given room for the whole frame at once, zstd
  // takes a one-pass route whose frame differs from the streaming one on
  // large inputs, and a segment's bytes must not depend on that.
  TVN_ASSIGN_OR_RETURN(OutputBytes out,
                       OutputBytes::allocate(ZSTD_compressBound(input.size()), step));
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  for (;;) {
    if (out.space().empty()) TVN_RETURN_IF_ERROR(out.grow(kCompressChunk));
    std::span<uint8_t> space = out.space().first(std::min(out.space().size(), kCompressChunk));
    ZSTD_outBuffer ob{space.data(), space.size(), 0};
    size_t remaining = ZSTD_compressStream2(c, &ob, &in, ZSTD_e_end);
    if (ZSTD_isError(remaining)) return step.failure(ZSTD_getErrorName(remaining));
    out.commit(ob.pos);
    if (remaining == 0) break;
  }
  return out.finish();
}

std::optional<size_t> zstd_declared_size(std::span<const uint8_t> payload) {
  if (payload.size() > SIZE_MAX / kMaxExpansion) return std::nullopt;
  const size_t limit = payload.size() * kMaxExpansion;
  size_t total = 0;
  for (size_t pos = 0; pos < payload.size();) {
    const uint8_t* frame = payload.data() + pos;
    size_t rest = payload.size() - pos;
    size_t frame_size = ZSTD_findFrameCompressedSize(frame, rest);
    if (ZSTD_isError(frame_size) || frame_size == 0) return std::nullopt;
    unsigned long long content = ZSTD_getFrameContentSize(frame, rest);
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR ||
        content > limit - total) {
      return std::nullopt;
    }
    total += static_cast<size_t>(content);
    pos += frame_size;
  }
  return total;
}

Result<Bytes> zstd_decompress(std::span<const uint8_t> payload) {
  // Frames written here declare their size: the result is allocated once.
  TVN_ASSIGN_OR_RETURN(
      OutputBytes memory,
      OutputBytes::allocate(zstd_declared_size(payload).value_or(0), kZstdDecompression));
  GrowingOutput out(std::move(memory));
  TVN_RETURN_IF_ERROR(decode_frames(payload, out));
  return out.take();
}

Status zstd_decompress_exact(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  FixedOutput fixed(out);
  TVN_RETURN_IF_ERROR(decode_frames(payload, fixed));
  if (fixed.used() != out.size()) {
    return kZstdDecompression.failure("content smaller than its declared size");
  }
  return ok_status();
}

}  // namespace tolvane::codec_detail
