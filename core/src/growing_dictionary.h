// One dictionary of a stream, kept in memory that grows by doubling, so
// that batches whose dictionaries extend one another share it.
//
// Arrow's reader joins a dictionary delta to the dictionary before it into
// a new array: each batch read after a delta holds a dictionary of its
// own, the whole dictionary so far. A caller that keeps every batch of a
// stream that grows its dictionary by K deltas would hold K dictionaries,
// a cost that grows with the square of the stream. Given each batch's
// dictionary in turn, a GrowingDictionary hands back one with the same
// entries bit for bit, taken from a copy of its own: when the new one
// begins with the entries handed back last, only its new entries are
// appended to the copy, in room reserved by doubling, and the batch gets a
// view of the copy's first entries. When the room runs out, the entries
// move to a copy twice as large; the views handed out before still hold
// the old copy until the caller rebases them onto the new one.
//
// Only dictionaries of one flat layout are kept so: fixed-width values
// (booleans included) and binary or string values with 32- or 64-bit
// offsets. Any other dictionary is handed back as it is.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <arrow/array/data.h>
#include <arrow/buffer.h>
#include <arrow/result.h>
#include <arrow/type_fwd.h>

namespace tolvane {

class GrowingDictionary {
 public:
  // A dictionary with the entries of `dictionary`, bit for bit: `dictionary`
  // itself, or a view of the copy that holds them. `extends_last` tells
  // that `dictionary` begins, bit for bit, with the entries take() handed
  // back last (check_dictionary finds it out); only then are its entries
  // added to the copy. `dictionary` must have passed Arrow's full
  // validation, since its offsets are followed here. Every copy is checked
  // against the memory the process can have, counting `held_elsewhere`
  // beside the copy in use, and refused as a failed allocation would be.
  arrow::Result<std::shared_ptr<arrow::ArrayData>> take(
      const std::shared_ptr<arrow::ArrayData>& dictionary, bool extends_last,
      uint64_t held_elsewhere);

  // What take() handed back last, or null.
  const std::shared_ptr<arrow::ArrayData>& last() const { return last_; }

  // True when views handed out before hold entries that the copy in use
  // holds too: a copy outgrown, or the first dictionary the copy began as.
  bool outgrown() const { return !outgrown_.empty(); }

  // For a dictionary handed out by take(): the view of the copy in use with
  // the same entries when it is one of those outgrown, else itself. Views
  // of one length are one object until end_rebase().
  std::shared_ptr<arrow::ArrayData> rebased(const std::shared_ptr<arrow::ArrayData>& dictionary);

  // Forgets what was outgrown: the views handed out have been rebased.
  void end_rebase();

  // The bytes of the copy in use.
  uint64_t held_bytes() const;

 private:
  struct Room {
    std::shared_ptr<arrow::Buffer> validity;  // null while no entry is null
    std::shared_ptr<arrow::Buffer> values;    // the values, or the offsets
    std::shared_ptr<arrow::Buffer> data;      // the bytes of binary values
    int64_t entries = 0;
    int64_t data_bytes = 0;
  };

  bool fits(const arrow::ArrayData& dictionary) const;
  arrow::Status move_to_new_copy(const arrow::ArrayData& dictionary, uint64_t held_elsewhere);
  arrow::Status add_validity(uint64_t held_elsewhere);
  // Appends the entries of `dictionary` from `from` on to the copy.
  arrow::Status append(const arrow::ArrayData& dictionary, int64_t from, uint64_t held_elsewhere);
  void copy_values(const arrow::ArrayData& dictionary, int64_t from, int64_t count);
  template <typename Offset>
  void copy_binary(const arrow::ArrayData& dictionary, int64_t from, int64_t count);
  // The copy's first `length` entries, as a dictionary of the type of last_.
  std::shared_ptr<arrow::ArrayData> view(int64_t length) const;
  // `bytes` of memory, checked with `beside` held beside them.
  arrow::Result<std::shared_ptr<arrow::Buffer>> allocate(int64_t bytes, uint64_t beside);

  std::shared_ptr<arrow::ArrayData> last_;  // what take() handed back last
  Room room_;           // the copy in use; empty while last_ is not a view of it
  int64_t length_ = 0;  // entries in the copy
  int64_t null_count_ = 0;
  int64_t data_length_ = 0;  // bytes of binary values in the copy
  // What views handed out before may hold that the copy in use replaces:
  // the values buffers of outgrown copies, and the first dictionary.
  std::vector<std::weak_ptr<arrow::Buffer>> outgrown_;
  std::weak_ptr<arrow::ArrayData> outgrown_first_;
  std::unordered_map<int64_t, std::shared_ptr<arrow::ArrayData>> rebased_views_;
};

}  // namespace tolvane
