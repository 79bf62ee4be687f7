// Just enough of the flatbuffer wire format to read a few fields of Arrow's
// IPC metadata (the message headers, the schema's field names), every read
// checked against the buffer's end. A table starts with a signed 32-bit
// distance back to its vtable; the vtable holds its own size, the table's
// size, then one 16-bit offset per field. A field is present when its slot
// lies within the vtable's size and holds a non-zero offset: that is how
// flatbuffer readers, Arrow's among them, decide it. The table size plays
// no part in it, so it plays none here either.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "little_endian.h"

namespace tolvane {

class FlatTable {
 public:
  // The root table of a flatbuffer.
  static std::optional<FlatTable> root(std::span<const uint8_t> buf) {
    if (buf.size() < 4) return std::nullopt;
    return at(buf, load_le32(buf.data()));
  }

  // True when the field is present, whether or not its value can be read.
  bool has(int index) const { return offset_of(index) != 0; }

  std::optional<uint8_t> u8(int index) const {
    auto pos = field(index, 1);
    if (!pos) return std::nullopt;
    return buf_[*pos];
  }

  // The table that an offset field refers to.
  std::optional<FlatTable> table(int index) const {
    auto target = follow(index);
    if (!target) return std::nullopt;
    return at(buf_, *target);
  }

  // The string that an offset field refers to.
  std::optional<std::string_view> string(int index) const {
    auto target = follow(index);
    if (!target || *target + 4 > buf_.size()) return std::nullopt;
    uint64_t length = load_le32(buf_.data() + *target);
    if (*target + 4 + length > buf_.size()) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(buf_.data() + *target + 4), length);
  }

  // The number of tables in a vector-of-tables field; 0 when it is absent.
  std::optional<uint32_t> vector_size(int index) const {
    auto target = follow(index);
    if (!target) return has(index) ? std::nullopt : std::optional<uint32_t>(0);
    if (*target + 4 > buf_.size()) return std::nullopt;
    return load_le32(buf_.data() + *target);
  }

  // Element `i` of a vector-of-tables field.
  std::optional<FlatTable> vector_table(int index, uint32_t i) const {
    auto target = follow(index);
    if (!target || *target + 4 > buf_.size()) return std::nullopt;
    if (i >= load_le32(buf_.data() + *target)) return std::nullopt;
    uint64_t slot = *target + 4 + 4 * static_cast<uint64_t>(i);
    if (slot + 4 > buf_.size()) return std::nullopt;
    return at(buf_, slot + load_le32(buf_.data() + slot));
  }

 private:
  static std::optional<FlatTable> at(std::span<const uint8_t> buf, uint64_t table) {
    if (table + 4 > buf.size()) return std::nullopt;
    int64_t back = static_cast<int32_t>(load_le32(buf.data() + table));
    int64_t vtable = static_cast<int64_t>(table) - back;
    if (vtable < 0 || static_cast<uint64_t>(vtable) + 4 > buf.size()) return std::nullopt;
    const uint8_t* vt = buf.data() + vtable;
    uint16_t vtable_size = load_le16(vt);
    if (vtable_size < 4 || static_cast<uint64_t>(vtable) + vtable_size > buf.size()) {
      return std::nullopt;
    }
    FlatTable t;
    t.buf_ = buf;
    t.table_ = table;
    t.vtable_ = vt;
    t.vtable_size_ = vtable_size;
    return t;
  }

  // The field's offset from the table's start; 0 when it is absent.
  uint16_t offset_of(int index) const {
    uint64_t slot = 4 + 2 * static_cast<uint64_t>(index);
    if (slot + 2 > vtable_size_) return 0;
    return load_le16(vtable_ + slot);
  }

  // The position of the field's `width` bytes in the buffer, when the
  // field is present and they lie within the buffer.
  std::optional<uint64_t> field(int index, uint64_t width) const {
    uint16_t offset = offset_of(index);
    if (offset == 0 || table_ + offset + width > buf_.size()) return std::nullopt;
    return table_ + offset;
  }

  // Where an offset field points: its position plus the unsigned 32-bit
  // offset stored there.
  std::optional<uint64_t> follow(int index) const {
    auto pos = field(index, 4);
    if (!pos) return std::nullopt;
    return *pos + load_le32(buf_.data() + *pos);
  }

  std::span<const uint8_t> buf_;
  uint64_t table_ = 0;
  const uint8_t* vtable_ = nullptr;
  uint16_t vtable_size_ = 0;
};

// Field numbers of the Arrow IPC metadata (Message.fbs, Schema.fbs). A
// union field takes two slots: its type tag, then its value.
namespace ipc_fields {
constexpr int kMessageHeaderType = 1;
constexpr int kMessageHeader = 2;
constexpr uint8_t kHeaderSchema = 1;
constexpr uint8_t kHeaderDictionaryBatch = 2;
constexpr uint8_t kHeaderRecordBatch = 3;
constexpr int kSchemaFields = 1;
constexpr int kFieldName = 0;
constexpr int kFieldChildren = 5;
constexpr int kDictionaryBatchData = 1;
constexpr int kRecordBatchCompression = 3;
}  // namespace ipc_fields

// The header of one IPC message (its flatbuffer metadata) and the header's
// type tag.
struct IpcMessageHeader {
  uint8_t type;
  FlatTable table;
};

inline std::optional<IpcMessageHeader> ipc_message_header(std::span<const uint8_t> metadata) {
  auto message = FlatTable::root(metadata);
  if (!message) return std::nullopt;
  auto type = message->u8(ipc_fields::kMessageHeaderType);
  auto header = message->table(ipc_fields::kMessageHeader);
  if (!type || !header) return std::nullopt;
  return IpcMessageHeader{*type, *header};
}

}  // namespace tolvane
