#include "gather_memory.h"

#include <optional>
#include <vector>

#include <arrow/array/array_primitive.h>
#include <arrow/array/data.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>
#include <arrow/util/bit_run_reader.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/checked_cast.h>

#include "builder_memory.h"
#include "flat_layout.h"
#include "gather_runs.h"
#include "u64_values.h"

namespace tolvane {

namespace {

using arrow::internal::checked_cast;

constexpr uint64_t kViewBytes = 16;

// What a gather builds for one array, by its layout.
enum class Layout {
  kNull,               // nothing: the output is only a length
  kFixedWidth,         // the values, copied
  kBinary,             // 32- or 64-bit offsets built, the value bytes copied
  kView,               // the 16-byte views copied, the data buffers shared
  kList,               // offsets built, one index per child element, the child gathered
  kListView,           // offsets and sizes copied, the child shared
  kFlatFixedSizeList,  // the values, copied as one fixed-width value per list
  kFixedSizeList,      // one 8-byte index per child element, the child gathered
  kStruct,             // the children gathered at the same rows
  kSparseUnion,        // type codes copied, the children gathered at the same rows
  kDenseUnion,         // type codes and offsets built, one index per row, children gathered
  kDictionary,         // the indices copied, the dictionary shared
  kOther,              // no kernel gathers it: counted as all its buffers
};

// One array of a column, with what the gather takes from it so far.
struct Node {
  const arrow::ArrayData* data = nullptr;
  Layout layout = Layout::kOther;
  // Bits of one output value (fixed width, flat lists, dictionary
  // indices); bytes of one offset (binary, lists, list views).
  uint64_t width = 0;
  int64_t list_size = 0;
  // The elements the kernel that gathers this array is given (counted
  // from its offset): a struct or sparse union hands its children their
  // slice at its own rows, other parents their whole child.
  int64_t window_begin = 0;
  int64_t window_length = 0;
  // Whether the cost depends on which elements are gathered, not only on
  // how many: offsets must be read to know what the gather covers.
  bool positional = false;
  // Elements gathered, counted as often as each is gathered: the length
  // of what the gather builds, and the number of indices a parent that
  // gathers by index builds for it.
  uint64_t elements = 0;
  uint64_t value_bytes = 0;
  // What the node's parents gather of it and it has yet to walk.
  std::vector<GatherRun> runs;
  std::vector<Node> children;
};

// The bits of one element of `data` when Arrow gathers it as one
// fixed-width value: a fixed-size list of such values (not boolean, not
// dictionary, whole bytes) with no nulls below the list itself, or such a
// value. None otherwise, and for a width of 0.
std::optional<uint64_t> flat_element_bits(const arrow::ArrayData& data) {
  const arrow::DataType& type = storage_of(*data.type);
  if (type.id() == arrow::Type::FIXED_SIZE_LIST) {
    const arrow::ArrayData& child = *data.child_data[0];
    if (child.GetNullCount() != 0) return std::nullopt;
    std::optional<uint64_t> child_bits = flat_element_bits(child);
    if (!child_bits) return std::nullopt;
    const auto size = checked_cast<const arrow::FixedSizeListType&>(type).list_size();
    const uint64_t bits = saturating_mul(*child_bits, static_cast<uint64_t>(size));
    if (bits == 0) return std::nullopt;
    return bits;
  }
  if (type.id() == arrow::Type::NA || type.id() == arrow::Type::BOOL ||
      type.id() == arrow::Type::DICTIONARY || !arrow::is_fixed_width(type.id())) {
    return std::nullopt;
  }
  const int bits = checked_cast<const arrow::FixedWidthType&>(type).bit_width();
  if (bits <= 0 || bits % 8 != 0) return std::nullopt;
  return static_cast<uint64_t>(bits);
}

Node node_of(const arrow::ArrayData& data, int64_t window_begin, int64_t window_length);

// The children of a struct or sparse union are gathered at the parent's
// rows; those of other layouts from the whole child.
void add_children(Node& node) {
  const bool same_rows = node.layout == Layout::kStruct || node.layout == Layout::kSparseUnion;
  for (const auto& child : node.data->child_data) {
    node.children.push_back(same_rows ? node_of(*child, node.data->offset + node.window_begin,
                                                node.window_length)
                                      : node_of(*child, 0, child->length));
    node.positional = node.positional || node.children.back().positional;
  }
}

Node node_of(const arrow::ArrayData& data, int64_t window_begin, int64_t window_length) {
  Node node;
  node.data = &data;
  node.window_begin = window_begin;
  node.window_length = window_length;
  const arrow::DataType& type = storage_of(*data.type);
  switch (type.id()) {
    case arrow::Type::NA:
      node.layout = Layout::kNull;
      break;
    case arrow::Type::BINARY:
    case arrow::Type::STRING:
    case arrow::Type::LARGE_BINARY:
    case arrow::Type::LARGE_STRING:
      node.layout = Layout::kBinary;
      node.width = arrow::is_large_binary_like(type.id()) ? 8 : 4;
      node.positional = true;
      break;
    case arrow::Type::BINARY_VIEW:
    case arrow::Type::STRING_VIEW:
      node.layout = Layout::kView;
      break;
    case arrow::Type::LIST:
    case arrow::Type::MAP:
    case arrow::Type::LARGE_LIST:
      node.layout = Layout::kList;
      node.width = type.id() == arrow::Type::LARGE_LIST ? 8 : 4;
      node.positional = true;
      add_children(node);
      break;
    case arrow::Type::LIST_VIEW:
    case arrow::Type::LARGE_LIST_VIEW:
      node.layout = Layout::kListView;
      node.width = type.id() == arrow::Type::LARGE_LIST_VIEW ? 8 : 4;
      break;
    case arrow::Type::FIXED_SIZE_LIST:
      node.list_size = checked_cast<const arrow::FixedSizeListType&>(type).list_size();
      if (std::optional<uint64_t> bits = flat_element_bits(data)) {
        node.layout = Layout::kFlatFixedSizeList;
        node.width = *bits;
      } else {
        node.layout = Layout::kFixedSizeList;
        add_children(node);
      }
      break;
    case arrow::Type::STRUCT:
      node.layout = Layout::kStruct;
      add_children(node);
      break;
    case arrow::Type::SPARSE_UNION:
      node.layout = Layout::kSparseUnion;
      add_children(node);
      break;
    case arrow::Type::DENSE_UNION:
      node.layout = Layout::kDenseUnion;
      node.positional = true;
      add_children(node);
      break;
    case arrow::Type::DICTIONARY:
      node.layout = Layout::kDictionary;
      node.width = static_cast<uint64_t>(
          checked_cast<const arrow::DictionaryType&>(type).index_type()->bit_width());
      break;
    default:
      if (arrow::is_fixed_width(type.id())) {
        node.layout = Layout::kFixedWidth;
        node.width = static_cast<uint64_t>(checked_cast<const arrow::FixedWidthType&>(type).bit_width());
      }
      break;
  }
  return node;
}

// `count` elements of a node whose cost does not depend on which they are.
void add_count(Node& node, uint64_t count) {
  node.elements = saturating_add(node.elements, count);
  switch (node.layout) {
    case Layout::kFixedSizeList:
      add_count(node.children[0], saturating_mul(count, static_cast<uint64_t>(node.list_size)));
      break;
    case Layout::kStruct:
    case Layout::kSparseUnion:
      for (Node& child : node.children) add_count(child, count);
      break;
    default:
      break;
  }
}

uint64_t run_length(const GatherRun& run) { return static_cast<uint64_t>(run.end - run.begin); }

// Elements of a node that its parent gathers: counted at once where which
// they are does not matter, kept to be walked once the parent is done.
void demand(Node& node, GatherRun run) {
  if (run.end <= run.begin) return;
  if (!node.positional) return add_count(node, saturating_mul(run_length(run), run.times));
  append_run(node.runs, run);
}

// The child elements a run of lists covers. Null lists are not gathered
// whatever their offsets say; consecutive valid lists cover one child run.
template <typename Offset>
void demand_list_children(Node& node, const GatherRun& run) {
  const arrow::ArrayData& data = *node.data;
  const Offset* offsets = data.GetValues<Offset>(1);
  auto demand_lists = [&](int64_t begin, int64_t end) {
    demand(node.children[0],
           {static_cast<int64_t>(offsets[begin]), static_cast<int64_t>(offsets[end]), run.times});
  };
  if (!data.MayHaveNulls()) return demand_lists(run.begin, run.end);
  arrow::internal::SetBitRunReader valid(data.buffers[0]->data(), data.offset + run.begin,
                                         run.end - run.begin);
  for (arrow::internal::SetBitRun lists = valid.NextRun(); lists.length > 0;
       lists = valid.NextRun()) {
    demand_lists(run.begin + lists.position, run.begin + lists.position + lists.length);
  }
}

// Every row of a dense union is one element of one child, gathered by
// index: rows that point at one element add to its times.
void demand_union_children(Node& node, const GatherRun& run) {
  const arrow::ArrayData& data = *node.data;
  const auto& type = checked_cast<const arrow::UnionType&>(storage_of(*data.type));
  const int8_t* codes = data.GetValues<int8_t>(1);
  const int32_t* offsets = data.GetValues<int32_t>(2);
  for (int64_t i = run.begin; i < run.end; ++i) {
    Node& child = node.children[static_cast<size_t>(type.child_ids()[static_cast<size_t>(codes[i])])];
    demand(child, {offsets[i], int64_t{offsets[i]} + 1, run.times});
  }
}

// The offset of a string array's value `i`, counted from its offset.
int64_t value_offset(const Node& node, int64_t i) {
  return node.width == 8 ? node.data->GetValues<int64_t>(1)[i] : node.data->GetValues<int32_t>(1)[i];
}

// One run of the node's elements, gathered `run.times` times: what it
// copies, and what it asks of the node's children.
void walk_run(Node& node, const GatherRun& run) {
  node.elements = saturating_add(node.elements, saturating_mul(run_length(run), run.times));
  const arrow::ArrayData& data = *node.data;
  switch (node.layout) {
    case Layout::kBinary: {
      const int64_t first = value_offset(node, run.begin);
      const int64_t last = value_offset(node, run.end);
      if (last > first) {
        node.value_bytes = saturating_add(
            node.value_bytes, saturating_mul(static_cast<uint64_t>(last - first), run.times));
      }
      break;
    }
    case Layout::kList:
      if (node.width == 8) {
        demand_list_children<int64_t>(node, run);
      } else {
        demand_list_children<int32_t>(node, run);
      }
      break;
    case Layout::kFixedSizeList: {
      const int64_t size = node.list_size;
      demand(node.children[0], {(data.offset + run.begin) * size, (data.offset + run.end) * size, run.times});
      break;
    }
    case Layout::kStruct:
    case Layout::kSparseUnion:
      for (Node& child : node.children) {
        demand(child, {data.offset + run.begin, data.offset + run.end, run.times});
      }
      break;
    case Layout::kDenseUnion:
      demand_union_children(node, run);
      break;
    default:
      break;
  }
}

// Walks `runs` (sorted, disjoint) of the node, then what they ask of its
// children, each child once whatever number of runs or rows asked for it.
void walk(Node& node, std::span<const GatherRun> runs) {
  for (const GatherRun& run : runs) walk_run(node, run);
  for (Node& child : node.children) {
    std::vector<GatherRun> child_runs = std::move(child.runs);
    child.runs = {};
    merge_runs(child_runs);
    walk(child, child_runs);
  }
}

// Every buffer of `data` and of its children, padded.
uint64_t all_buffer_bytes(const arrow::ArrayData& data) {
  uint64_t total = 0;
  for (const auto& buffer : data.buffers) {
    if (buffer) total = saturating_add(total, arrow_padded(static_cast<uint64_t>(buffer->size())));
  }
  for (const auto& child : data.child_data) total = saturating_add(total, all_buffer_bytes(*child));
  return total;
}

// The value bytes of a string gather: the kernel reserves the mean value
// length of the elements it is given for each it gathers, then grows by
// doubling as values do not fit. Kept values far longer than the mean (a
// few long strings among many empty ones) grow it to up to twice their
// bytes, and thrice at the moment of a reallocation.
uint64_t string_value_bytes(const Node& node) {
  const int64_t first = value_offset(node, node.window_begin);
  const int64_t last = value_offset(node, node.window_begin + node.window_length);
  const uint64_t in_window = last > first ? static_cast<uint64_t>(last - first) : 0;
  return value_buffer_bytes(mean_reservation(in_window, node.window_length, node.elements),
                            node.value_bytes);
}

// One index builder for each child of a dense union, each grown row by row.
uint64_t union_child_indices_bytes(const Node& node) {
  uint64_t total = 0;
  for (const Node& child : node.children) {
    total = saturating_add(total, array_builder_bytes(child.elements, 4, /*grown=*/true));
  }
  return total;
}

// What the gather builds for the node's own buffers.
uint64_t own_bytes(const Node& node) {
  const uint64_t count = node.elements;
  switch (node.layout) {
    case Layout::kNull:
      return 0;
    case Layout::kFixedWidth:
    case Layout::kFlatFixedSizeList:
    case Layout::kDictionary:
      return packed_bytes(count, node.width);
    case Layout::kBinary:
      return saturating_add(packed_bytes(saturating_add(count, 1), 8 * node.width),
                            string_value_bytes(node));
    case Layout::kView:
      return packed_bytes(count, 8 * kViewBytes);
    case Layout::kList:
      // The offsets are reserved at once; the child indices grow list by list.
      return saturating_add(packed_bytes(saturating_add(count, 1), 8 * node.width),
                            array_builder_bytes(node.children[0].elements, node.width, /*grown=*/true));
    case Layout::kListView:
      return saturating_mul(2, packed_bytes(count, 8 * node.width));
    case Layout::kFixedSizeList:
      return array_builder_bytes(node.children[0].elements, 8, /*grown=*/false);
    case Layout::kStruct:
      return 0;
    case Layout::kSparseUnion:
      return packed_bytes(count, 8);
    case Layout::kDenseUnion:
      return saturating_add(packed_bytes(count, 8 + 32), union_child_indices_bytes(node));
    case Layout::kOther:
      return all_buffer_bytes(*node.data);
  }
  return 0;
}

// The node's validity bitmap, its own buffers and its children's.
uint64_t gathered_bytes(const Node& node) {
  if (node.elements == 0 || node.layout == Layout::kNull) return 0;
  uint64_t total = saturating_add(packed_bytes(node.elements, 1), own_bytes(node));
  for (const Node& child : node.children) total = saturating_add(total, gathered_bytes(child));
  return total;
}

// The columns of a batch and what gathering some of its rows builds.
class Reckoning {
 public:
  explicit Reckoning(const arrow::RecordBatch& batch) {
    for (const auto& column : batch.column_data()) {
      columns_.push_back(node_of(*column, 0, column->length));
    }
  }

  bool reads_rows() const {
    for (const Node& column : columns_) {
      if (column.positional) return true;
    }
    return false;
  }

  // `kept` rows, of the columns whose cost does not depend on which.
  void count_rows(uint64_t kept) {
    for (Node& column : columns_) {
      if (!column.positional) add_count(column, kept);
    }
  }

  // The rows of `runs` (sorted, disjoint), of the other columns.
  void read_rows(std::span<const GatherRun> runs) {
    for (Node& column : columns_) {
      if (column.positional) walk(column, runs);
    }
  }

  // What every column builds, with the `row_indices` bytes of the row
  // indices that drive the gather.
  uint64_t bytes(uint64_t row_indices) const {
    uint64_t total = row_indices;
    for (const Node& column : columns_) total = saturating_add(total, gathered_bytes(column));
    return total;
  }

 private:
  std::vector<Node> columns_;
};

}  // namespace

uint64_t filter_gather_bytes(const arrow::RecordBatch& batch, const arrow::BooleanArray& mask) {
  Reckoning reckoning(batch);
  const auto kept = static_cast<uint64_t>(mask.true_count());
  reckoning.count_rows(kept);
  if (reckoning.reads_rows()) {
    std::vector<GatherRun> runs;
    arrow::internal::SetBitRunReader kept_rows(mask.values()->data(), mask.offset(), mask.length());
    for (arrow::internal::SetBitRun run = kept_rows.NextRun(); run.length > 0;
         run = kept_rows.NextRun()) {
      append_run(runs, {run.position, run.position + run.length, 1});
    }
    reckoning.read_rows(runs);
  }
  // Arrow turns the mask into row indices of 2 or 4 bytes, in a buffer
  // grown run by run of kept rows.
  return reckoning.bytes(grown_buffer_bytes(saturating_mul(4, kept)));
}

uint64_t take_gather_bytes(const arrow::RecordBatch& batch, std::span<const uint64_t> rows) {
  Reckoning reckoning(batch);
  reckoning.count_rows(rows.size());
  if (reckoning.reads_rows()) reckoning.read_rows(runs_of_rows(rows));
  // The caller builds the rows as 8-byte indices, reserved at once.
  return reckoning.bytes(array_builder_bytes(rows.size(), 8, /*grown=*/false));
}

}  // namespace tolvane
