// A whole file mapped read-only, unmapped when dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "error.h"
#include "file_io.h"

namespace tolvane::graph {

class MappedFile {
 public:
  // Opens `path` and maps all of it. An open failure is TVN-9000 with the
  // system's text (ReadFile::open: a directory, a pipe or a device is
  // refused there); a failure to map is TVN-7081
  // "<mmap_failure_prefix><system text>". An empty file maps as no bytes.
  // The descriptor is closed before this returns; the mapping stays.
  static Result<MappedFile> open(const std::string& path,
                                 std::string_view mmap_failure_prefix);
  // Maps all of `file`, opened already, as open does.
  static Result<MappedFile> map(const ReadFile& file, std::string_view mmap_failure_prefix);

  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The mapped bytes; page-aligned, valid while this object lives.
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  void unmap();

  const uint8_t* data_;
  size_t size_;
};

}  // namespace tolvane::graph
