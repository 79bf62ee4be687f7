// The pool whose large blocks go back to the system as soon as they are
// freed.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "returning_memory_pool.h"

namespace tolvane {
namespace {

constexpr int64_t kMiB = 1 << 20;

int64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST(ReturningMemoryPool, AFreedLargeBlockLeavesTheProcess) {
  arrow::MemoryPool* pool = returning_memory_pool();
  uint8_t* block = nullptr;
  ASSERT_TRUE(pool->Allocate(64 * kMiB, &block).ok());
  std::memset(block, 1, 64 * kMiB);
  const int64_t holding = resident_bytes();
  pool->Free(block, 64 * kMiB);
  EXPECT_LT(resident_bytes(), holding - 48 * kMiB);
}

// Blocks keep their contents as they move across the size at which they
// are mapped on their own, either way.
TEST(ReturningMemoryPool, ReallocationKeepsTheContents) {
  arrow::MemoryPool* pool = returning_memory_pool();
  const int64_t before = pool->bytes_allocated();
  uint8_t* block = nullptr;
  ASSERT_TRUE(pool->Allocate(100, &block).ok());
  for (int i = 0; i < 100; ++i) block[i] = static_cast<uint8_t>(i);
  const int64_t sizes[] = {4 * kMiB, 9 * kMiB, 1000, 3 * kMiB};
  int64_t size = 100;
  for (int64_t next : sizes) {
    ASSERT_TRUE(pool->Reallocate(size, next, &block).ok());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(block[i], static_cast<uint8_t>(i)) << next;
    size = next;
  }
  pool->Free(block, size);
  EXPECT_EQ(pool->bytes_allocated(), before);
}

// While a BlockReuse lasts, a freed block serves a request it has room for
// (the next dictionary after a delta, a little larger); when it ends, the
// blocks kept leave the process.
TEST(ReturningMemoryPool, FreedBlocksServeLaterRequestsWhileReuseLasts) {
  arrow::MemoryPool* pool = reusing_memory_pool();
  int64_t holding = 0;
  {
    BlockReuse reuse;
    uint8_t* first = nullptr;
    ASSERT_TRUE(pool->Allocate(32 * kMiB, &first).ok());
    std::memset(first, 1, 32 * kMiB);
    pool->Free(first, 32 * kMiB);
    uint8_t* second = nullptr;
    ASSERT_TRUE(pool->Allocate(33 * kMiB, &second).ok());
    EXPECT_EQ(second, first);
    pool->Free(second, 33 * kMiB);
    holding = resident_bytes();
  }
  EXPECT_LT(resident_bytes(), holding - 24 * kMiB);
}

}  // namespace
}  // namespace tolvane
