#include "bit_equality.h"

#include <memory>
#include <vector>

#include <arrow/array.h>
#include <arrow/array/data.h>
#include <arrow/extension_type.h>
#include <arrow/type.h>

namespace tolvane {

namespace {

using TypePtr = std::shared_ptr<arrow::DataType>;

TypePtr bits_type(const TypePtr& type);

arrow::FieldVector bits_fields(const arrow::FieldVector& fields) {
  arrow::FieldVector out;
  out.reserve(fields.size());
  for (const auto& field : fields) out.push_back(field->WithType(bits_type(field->type())));
  return out;
}

// `type` with every floating-point type in it, however deep, replaced by the
// unsigned integer of its width, and every extension type by its storage.
// The layout is unchanged, so the same buffers read as the new type.
TypePtr bits_type(const TypePtr& type) {
  using arrow::Type;
  switch (type->id()) {
    case Type::HALF_FLOAT:
      return arrow::uint16();
    case Type::FLOAT:
      return arrow::uint32();
    case Type::DOUBLE:
      return arrow::uint64();
    case Type::EXTENSION:
      return bits_type(static_cast<const arrow::ExtensionType&>(*type).storage_type());
    case Type::DICTIONARY: {
      const auto& dictionary = static_cast<const arrow::DictionaryType&>(*type);
      return arrow::dictionary(dictionary.index_type(), bits_type(dictionary.value_type()),
                               dictionary.ordered());
    }
    case Type::LIST:
      return arrow::list(bits_fields(type->fields())[0]);
    case Type::LARGE_LIST:
      return arrow::large_list(bits_fields(type->fields())[0]);
    case Type::LIST_VIEW:
      return arrow::list_view(bits_fields(type->fields())[0]);
    case Type::LARGE_LIST_VIEW:
      return arrow::large_list_view(bits_fields(type->fields())[0]);
    case Type::FIXED_SIZE_LIST:
      return arrow::fixed_size_list(
          bits_fields(type->fields())[0],
          static_cast<const arrow::FixedSizeListType&>(*type).list_size());
    case Type::MAP: {
      const auto& map = static_cast<const arrow::MapType&>(*type);
      return std::make_shared<arrow::MapType>(bits_fields(type->fields())[0], map.keys_sorted());
    }
    case Type::STRUCT:
      return arrow::struct_(bits_fields(type->fields()));
    case Type::SPARSE_UNION:
      return arrow::sparse_union(bits_fields(type->fields()),
                                 static_cast<const arrow::UnionType&>(*type).type_codes());
    case Type::DENSE_UNION:
      return arrow::dense_union(bits_fields(type->fields()),
                                static_cast<const arrow::UnionType&>(*type).type_codes());
    case Type::RUN_END_ENCODED: {
      const auto& ree = static_cast<const arrow::RunEndEncodedType&>(*type);
      return arrow::run_end_encoded(ree.run_end_type(), bits_type(ree.value_type()));
    }
    default:
      return type;
  }
}

// `data` read as bits_type: the same buffers under the new types, node by
// node (children and dictionary included). Nothing is copied but the nodes.
std::shared_ptr<arrow::ArrayData> bits_data(const std::shared_ptr<arrow::ArrayData>& data,
                                            const TypePtr& type) {
  if (!data) return data;
  auto copy = data->Copy();
  copy->type = type;
  for (size_t i = 0; i < copy->child_data.size(); ++i) {
    if (static_cast<int>(i) < type->num_fields()) {
      copy->child_data[i] = bits_data(copy->child_data[i], type->field(static_cast<int>(i))->type());
    }
  }
  if (copy->dictionary && type->id() == arrow::Type::DICTIONARY) {
    copy->dictionary = bits_data(
        copy->dictionary, static_cast<const arrow::DictionaryType&>(*type).value_type());
  }
  return copy;
}

std::shared_ptr<arrow::Array> as_bits(const arrow::Array& array) {
  return arrow::MakeArray(bits_data(array.data(), bits_type(array.type())));
}

// True when `prefix` reads the same memory as `whole` does: two views of
// one copy that differ only in their lengths (the batches of a stream that
// grew a dictionary by deltas share one so). Their common entries are then
// the same bits without reading them.
bool same_memory(const arrow::ArrayData& whole, const arrow::ArrayData& prefix) {
  if (whole.offset != prefix.offset || !whole.child_data.empty() ||
      !prefix.child_data.empty() || whole.dictionary || prefix.dictionary ||
      whole.buffers.size() != prefix.buffers.size()) {
    return false;
  }
  for (size_t i = 0; i < whole.buffers.size(); ++i) {
    const auto& a = whole.buffers[i];
    const auto& b = prefix.buffers[i];
    if ((a == nullptr) != (b == nullptr)) return false;
    if (a && a->data() != b->data()) return false;
  }
  return true;
}

}  // namespace

bool same_bits(const arrow::Array& a, const arrow::Array& b) {
  if (a.length() != b.length() || !a.type()->Equals(*b.type())) return false;
  return as_bits(a)->Equals(*as_bits(b));
}

bool starts_with_bits(const arrow::Array& whole, const arrow::Array& prefix) {
  if (whole.length() < prefix.length() || !whole.type()->Equals(*prefix.type())) return false;
  if (same_memory(*whole.data(), *prefix.data())) return true;
  return as_bits(whole)->RangeEquals(0, prefix.length(), 0, *as_bits(prefix));
}

}  // namespace tolvane
