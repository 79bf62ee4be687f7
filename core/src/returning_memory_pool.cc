#include "returning_memory_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include <arrow/status.h>

namespace tolvane {

namespace {

bool is_large(int64_t size) { return size >= kReturnedBlockBytes; }

class ReturningMemoryPool final : public arrow::MemoryPool {
 public:
  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (!mapped(size, alignment)) return small_->Allocate(size, alignment, out);
    void* block = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
      return arrow::Status::OutOfMemory("mmap of size ", size, " failed");
    }
    *out = static_cast<uint8_t*>(block);
    counted(size);
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                           uint8_t** ptr) override {
    if (!mapped(old_size, alignment) && !mapped(new_size, alignment)) {
      return small_->Reallocate(old_size, new_size, alignment, ptr);
    }
    if (mapped(old_size, alignment) && mapped(new_size, alignment)) {
      void* block = mremap(*ptr, static_cast<size_t>(old_size), static_cast<size_t>(new_size),
                           MREMAP_MAYMOVE);
      if (block == MAP_FAILED) {
        return arrow::Status::OutOfMemory("mremap of size ", new_size, " failed");
      }
      *ptr = static_cast<uint8_t*>(block);
      uncounted(old_size);
      counted(new_size);
      return arrow::Status::OK();
    }
    // One side mapped, the other not: move the contents across.
    uint8_t* moved = nullptr;
    ARROW_RETURN_NOT_OK(Allocate(new_size, alignment, &moved));
    if (*ptr != nullptr && std::min(old_size, new_size) > 0) {
      std::memcpy(moved, *ptr, static_cast<size_t>(std::min(old_size, new_size)));
    }
    Free(*ptr, old_size, alignment);
    *ptr = moved;
    return arrow::Status::OK();
  }

  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    if (!mapped(size, alignment)) {
      small_->Free(buffer, size, alignment);
      return;
    }
    munmap(buffer, static_cast<size_t>(size));
    uncounted(size);
  }

  int64_t bytes_allocated() const override {
    return mapped_bytes_.load() + small_->bytes_allocated();
  }
  int64_t total_bytes_allocated() const override {
    return total_mapped_.load() + small_->total_bytes_allocated();
  }
  int64_t num_allocations() const override {
    return mappings_.load() + small_->num_allocations();
  }
  std::string backend_name() const override { return "mmap+" + small_->backend_name(); }

 private:
  static int64_t page_size() {
    static const int64_t size = sysconf(_SC_PAGESIZE);
    return size;
  }

  // Whether a block of this size and alignment is one of the mapped ones:
  // the same test at allocation and at release.
  static bool mapped(int64_t size, int64_t alignment) {
    return is_large(size) && alignment <= page_size();
  }

  void counted(int64_t size) {
    mapped_bytes_ += size;
    total_mapped_ += size;
    mappings_ += 1;
  }
  void uncounted(int64_t size) { mapped_bytes_ -= size; }

  arrow::MemoryPool* small_ = arrow::default_memory_pool();
  std::atomic<int64_t> mapped_bytes_{0};
  std::atomic<int64_t> total_mapped_{0};
  std::atomic<int64_t> mappings_{0};
};

}  // namespace

arrow::MemoryPool* returning_memory_pool() {
  static ReturningMemoryPool* pool = new ReturningMemoryPool();
  return pool;
}

}  // namespace tolvane
