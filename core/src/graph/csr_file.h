// An adjacency file mapped read-only and checked, with a view of its arrays
// that points into the mapping. This is how every lookup and traversal reads
// a file: nothing is copied, and the mapping is released when the
// `CsrFile` is dropped (callers keep it for the length of one call).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "error.h"
#include "graph/csr.h"
#include "graph/mapped_file.h"

namespace tolvane::graph {

class CsrFile {
 public:
  // Maps `path` and runs every check of the reader, in this order, the first
  // failure ending the call:
  //   open (TVN-9000), length and mapping ("CSR mmap failed: {}"), size of
  //   51 bytes or fewer ("CSR file too small: {}"), magic ("invalid CSR
  //   magic: {}"), CRC-32 of bytes 24 .. size-5 ("CSR checksum mismatch:
  //   {}"), then the arrays offsets, neighbors and, when flags bit 0 is
  //   set, eids (`locate_u64_array`), then `validate_csr`.
  // The path is kept and shown unchanged in messages.
  static Result<CsrFile> open(std::string path);
  // The same checks on `file`, opened already; `path` names it in messages.
  static Result<CsrFile> of_file(const ReadFile& file, std::string path);

  CsrFile(CsrFile&&) noexcept = default;
  CsrFile& operator=(CsrFile&&) noexcept = default;

  // The checked arrays, pointing into the mapping; valid while this object
  // lives (and is not moved from). `view().path` is this file's path.
  const CsrView& view() const { return view_; }
  const std::string& path() const { return *path_; }

  // Copies the arrays into an owned structure.
  Csr to_csr() const;

 private:
  CsrFile(std::unique_ptr<std::string> path, MappedFile mapping)
      : path_(std::move(path)), mapping_(std::move(mapping)) {}

  // Held by pointer so that `view_.path` stays valid when this is moved.
  std::unique_ptr<std::string> path_;
  MappedFile mapping_;
  CsrView view_;
};

// Locates `count` little-endian u64 values at `cursor` in `file` (the whole
// mapped file, at least 52 bytes long) and advances the cursor past them.
// A count of 2^61 or more is TVN-7081 "CSR array is too large"; an array
// that would reach into the 4-byte trailer or past the file is TVN-7081
// "CSR file truncated: {path}". `cursor` must be a multiple of 8 so that the
// values are aligned in the page-aligned mapping.
Result<std::span<const uint64_t>> locate_u64_array(std::span<const uint8_t> file,
                                                   uint64_t& cursor, uint64_t count,
                                                   std::string_view path);

}  // namespace tolvane::graph
