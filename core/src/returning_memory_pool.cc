#include "returning_memory_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <arrow/status.h>

namespace tolvane {

namespace {

// How many freed blocks are kept for reuse: the buffers of a few
// dictionaries (offsets, values, validity).
constexpr size_t kKeptBlocks = 2;

int64_t page_size() {
  static const int64_t size = sysconf(_SC_PAGESIZE);
  return size;
}

// The room mapped for a request of `size` bytes: an eighth more, in whole
// pages, so that the next, slightly larger requests fit a freed block.
int64_t room_for(int64_t size) {
  const int64_t room = size + size / 8;
  return (room + page_size() - 1) / page_size() * page_size();
}

class ReturningMemoryPool final : public arrow::MemoryPool {
 public:
  // `reusing`: whether freed blocks may be kept while a BlockReuse lasts.
  explicit ReturningMemoryPool(bool reusing) : reusing_(reusing) {}

  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (!mapped(size, alignment)) return small_->Allocate(size, alignment, out);
    std::lock_guard<std::mutex> lock(mutex_);
    if (take_kept(size, out)) return arrow::Status::OK();
    // Requests grow as the dictionaries do: a kept block too small for this
    // one will not serve a later one either.
    release_kept_below(size);
    return map(size, out);
  }

  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                           uint8_t** ptr) override {
    const bool was_mapped = mapped(old_size, alignment);
    const bool is_mapped = mapped(new_size, alignment);
    if (!was_mapped && !is_mapped) return small_->Reallocate(old_size, new_size, alignment, ptr);
    if (was_mapped && is_mapped) {
      std::lock_guard<std::mutex> lock(mutex_);
      return remap(*ptr, new_size, ptr);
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
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = rooms_.find(buffer);
    if (found == rooms_.end()) return;
    const Block block{buffer, found->second};
    rooms_.erase(found);
    mapped_bytes_ -= block.room;
    if (!reusing_ || reusers_ == 0) {
      munmap(block.address, static_cast<size_t>(block.room));
      return;
    }
    kept_.push_back(block);
    if (kept_.size() > kKeptBlocks) {
      munmap(kept_.front().address, static_cast<size_t>(kept_.front().room));
      kept_.erase(kept_.begin());
    }
  }

  void ReleaseUnused() override {
    std::lock_guard<std::mutex> lock(mutex_);
    release_kept();
  }

  int64_t bytes_allocated() const override { return mapped_bytes_ + small_->bytes_allocated(); }
  int64_t total_bytes_allocated() const override {
    return total_mapped_ + small_->total_bytes_allocated();
  }
  int64_t num_allocations() const override { return mappings_ + small_->num_allocations(); }
  std::string backend_name() const override { return "mmap+" + small_->backend_name(); }

  void add_reuser() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++reusers_;
  }

  void drop_reuser() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--reusers_ == 0) release_kept();
  }

 private:
  struct Block {
    uint8_t* address;
    int64_t room;
  };

  // Whether a block of this size and alignment is one of the mapped ones:
  // the same test at allocation and at release.
  static bool mapped(int64_t size, int64_t alignment) {
    return size >= kReturnedBlockBytes && alignment <= page_size();
  }

  // The smallest kept block with room for `size` but not twice as much,
  // which would hold memory idle.
  bool take_kept(int64_t size, uint8_t** out) {
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->room < size || it->room > 2 * room_for(size)) continue;
      if (best == kept_.end() || it->room < best->room) best = it;
    }
    if (best == kept_.end()) return false;
    *out = best->address;
    in_use(*best);
    kept_.erase(best);
    return true;
  }

  arrow::Status map(int64_t size, uint8_t** out) {
    const int64_t room = room_for(size);
    void* block = mmap(nullptr, static_cast<size_t>(room), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) return arrow::Status::OutOfMemory("mmap of size ", size, " failed");
    *out = static_cast<uint8_t*>(block);
    in_use(Block{*out, room});
    total_mapped_ += room;
    mappings_ += 1;
    return arrow::Status::OK();
  }

  arrow::Status remap(uint8_t* address, int64_t size, uint8_t** out) {
    auto found = rooms_.find(address);
    if (found == rooms_.end()) return arrow::Status::Invalid("reallocating an unknown block");
    if (size <= found->second) return arrow::Status::OK();
    const int64_t room = room_for(size);
    void* block = mremap(address, static_cast<size_t>(found->second), static_cast<size_t>(room),
                         MREMAP_MAYMOVE);
    if (block == MAP_FAILED) {
      return arrow::Status::OutOfMemory("mremap of size ", size, " failed");
    }
    mapped_bytes_ += room - found->second;
    total_mapped_ += room - found->second;
    rooms_.erase(found);
    *out = static_cast<uint8_t*>(block);
    rooms_[*out] = room;
    return arrow::Status::OK();
  }

  void in_use(const Block& block) {
    rooms_[block.address] = block.room;
    mapped_bytes_ += block.room;
  }

  void release_kept_below(int64_t size) {
    std::erase_if(kept_, [size](const Block& block) {
      if (block.room >= size) return false;
      munmap(block.address, static_cast<size_t>(block.room));
      return true;
    });
  }

  void release_kept() {
    for (const Block& block : kept_) munmap(block.address, static_cast<size_t>(block.room));
    kept_.clear();
  }

  const bool reusing_;
  arrow::MemoryPool* small_ = arrow::default_memory_pool();
  std::mutex mutex_;
  std::unordered_map<uint8_t*, int64_t> rooms_;  // blocks in use, by address
  std::vector<Block> kept_;                      // freed blocks kept, oldest first
  int reusers_ = 0;
  std::atomic<int64_t> mapped_bytes_{0};
  std::atomic<int64_t> total_mapped_{0};
  std::atomic<int64_t> mappings_{0};
};

ReturningMemoryPool& pool_of(bool reusing) {
  static auto* returning = new ReturningMemoryPool(false);
  static auto* reusing_pool = new ReturningMemoryPool(true);
  return reusing ? *reusing_pool : *returning;
}

}  // namespace

arrow::MemoryPool* returning_memory_pool() { return &pool_of(false); }
arrow::MemoryPool* reusing_memory_pool() { return &pool_of(true); }

BlockReuse::BlockReuse() { pool_of(true).add_reuser(); }
BlockReuse::~BlockReuse() { pool_of(true).drop_reuser(); }

}  // namespace tolvane
