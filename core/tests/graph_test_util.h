// Helpers shared by the graph tests: raw adjacency files assembled byte for
// byte, and error assertions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "crc32.h"
#include "error.h"
#include "file_header.h"
#include "little_endian.h"

namespace tolvane::graph::testing {

inline void append_u32(std::string& out, uint32_t v) {
  char buf[4];
  store_le32(reinterpret_cast<uint8_t*>(buf), v);
  out.append(buf, 4);
}

inline void append_u64(std::string& out, uint64_t v) {
  char buf[8];
  store_le64(reinterpret_cast<uint8_t*>(buf), v);
  out.append(buf, 8);
}

// The fields of a raw adjacency file; the arrays are written as given,
// whatever the counts say.
struct RawCsr {
  uint64_t num_vertices = 0;
  uint64_t num_edges = 0;
  uint32_t flags = 0;
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> neighbors;
  std::vector<uint64_t> eids;
  std::string extra;  // bytes between the arrays and the trailer
};

// Header, payload and a correct trailer CRC.
inline std::string raw_file(const RawCsr& raw) {
  auto header = FileHeader::encode();
  std::string out(header.begin(), header.end());
  append_u64(out, raw.num_vertices);
  append_u64(out, raw.num_edges);
  append_u32(out, raw.flags);
  append_u32(out, 0);
  for (uint64_t v : raw.offsets) append_u64(out, v);
  for (uint64_t v : raw.neighbors) append_u64(out, v);
  for (uint64_t v : raw.eids) append_u64(out, v);
  out += raw.extra;
  append_u32(out, crc32(out.data() + kFileHeaderSize, out.size() - kFileHeaderSize));
  return out;
}

// Recomputes the trailer of a file of at least 28 bytes.
inline void reseal(std::string& bytes) {
  uint32_t crc = crc32(bytes.data() + kFileHeaderSize, bytes.size() - kFileHeaderSize - 4);
  store_le32(reinterpret_cast<uint8_t*>(bytes.data() + bytes.size() - 4), crc);
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename R>
::testing::AssertionResult fails_with(const R& result, const std::string& code,
                                      const std::string& message) {
  if (result.ok()) return ::testing::AssertionFailure() << "succeeded";
  const EngineError& error = result.error();
  if (error.code() != code || error.message() != message) {
    return ::testing::AssertionFailure() << "failed with " << error.to_string();
  }
  if (error.hint()) return ::testing::AssertionFailure() << "unexpected hint";
  return ::testing::AssertionSuccess();
}

}  // namespace tolvane::graph::testing
