#include "codec_output.h"

#include <algorithm>
#include <cstring>

#include <arrow/result.h>
#include <arrow/status.h>

#include "arrow_status.h"
#include "memory_limit.h"

namespace tolvane::codec_detail {

Result<OutputBytes> OutputBytes::allocate(size_t capacity, const CodecStep& step) {
  // A decoder's first capacity is the size its payload declares (a zstd
  // frame's content size, the bound of an LZ4 frame's block headers): one
  // that could never fit is refused before it is reserved.
  TVN_RETURN_IF_ERROR(
      from_arrow(check_memory_request(capacity), code::kStoredData, step.failure_prefix()));
  TVN_ASSIGN_OR_RETURN(
      std::unique_ptr<arrow::ResizableBuffer> buffer,
      from_arrow(arrow::AllocateResizableBuffer(static_cast<int64_t>(capacity)), code::kStoredData,
                 step.failure_prefix()));
  return OutputBytes(std::shared_ptr<arrow::ResizableBuffer>(std::move(buffer)), step);
}

std::span<uint8_t> OutputBytes::space() const {
  size_t size = static_cast<size_t>(buffer_->size());
  return {buffer_->mutable_data() + used_, size - used_};
}

Status OutputBytes::grow(size_t more) {
  size_t size = static_cast<size_t>(buffer_->size());
  size_t wanted = std::max(used_ + more, 2 * size);
  arrow::Status status = buffer_->Resize(static_cast<int64_t>(wanted));
  if (!status.ok()) return arrow_error(status, code::kStoredData, step_.failure_prefix());
  return ok_status();
}

std::shared_ptr<arrow::Buffer> OutputBytes::finish() {
  // Giving back the unused tail would copy the whole output: a payload's
  // slack is small next to it, so the memory stays as it is.
  (void)buffer_->Resize(static_cast<int64_t>(used_), /*shrink_to_fit=*/false);
  return std::move(buffer_);
}

Result<Bytes> copy_bytes(std::span<const uint8_t> bytes, const CodecStep& step) {
  TVN_ASSIGN_OR_RETURN(OutputBytes out, OutputBytes::allocate(bytes.size(), step));
  if (!bytes.empty()) std::memcpy(out.space().data(), bytes.data(), bytes.size());
  out.commit(bytes.size());
  return out.finish();
}

}  // namespace tolvane::codec_detail
