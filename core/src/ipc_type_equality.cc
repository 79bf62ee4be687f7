/*
 * Compares data types the way an Arrow IPC stream records them, and relabels array data from one
 * such type to another. same_ipc_type strips a top-level extension with ipc_type_view;
 * same_viewed_type then compares ids and parameters and, for nested types, walks the child fields.
 * Each child is compared by name and nullability, then through ipc_field_view by dictionary
 * ordering, metadata and type. relabel_batch rebuilds a batch under a target schema by swapping
 * the types on shallow copies of each column's ArrayData, recursing into children and
 * dictionaries, so the buffers stay shared.
 */
#include "ipc_type_equality.h"

#include <utility>

#include <arrow/array/data.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include "flat_layout.h"
#include "ipc_field_view.h"

namespace tolvane {

namespace {

// A null map and an empty one count alike.
bool no_entries(const std::shared_ptr<const arrow::KeyValueMetadata>& metadata) {
  return metadata == nullptr || metadata->size() == 0;
}

// Metadata maps hold the same entries, in any order.
bool same_metadata(const std::shared_ptr<const arrow::KeyValueMetadata>& a,
                   const std::shared_ptr<const arrow::KeyValueMetadata>& b) {
  // When either side is empty, both must be; this also keeps sorted_pairs() from being called on a
  // null pointer.
  if (no_entries(a) || no_entries(b)) return no_entries(a) == no_entries(b);
  // Sorting makes order irrelevant: {a:1, b:2} equals {b:2, a:1}.
  return a->sorted_pairs() == b->sorted_pairs();
}

bool same_viewed_type(const arrow::DataType& a, const arrow::DataType& b);

// Name and nullability come from the field itself; ordering, metadata and type come from its IPC
// view, so an extension on a child is compared as the stream records it.
bool same_child_field(const arrow::Field& a, const arrow::Field& b) {
  if (a.name() != b.name() || a.nullable() != b.nullable()) return false;
  IpcFieldView left = ipc_field_view(a);
  IpcFieldView right = ipc_field_view(b);
  return left.dict_is_ordered == right.dict_is_ordered &&
         same_metadata(left.metadata, right.metadata) &&
         same_viewed_type(*left.type, *right.type);
}

bool same_child_fields(const arrow::DataType& a, const arrow::DataType& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    if (!same_child_field(*a.field(i), *b.field(i))) return false;
  }
  return true;
}

// `a` and `b` have no extension wrapper at their top.
bool same_viewed_type(const arrow::DataType& a, const arrow::DataType& b) {
  using T = arrow::Type;
  // Unequal ids end the comparison, so each case below may cast both sides to the same class.
  if (a.id() != b.id()) return false;
  switch (a.id()) {
    case T::LIST:
    case T::LARGE_LIST:
    case T::LIST_VIEW:
    case T::LARGE_LIST_VIEW:
    case T::STRUCT:
    case T::RUN_END_ENCODED:
      return same_child_fields(a, b);
    case T::FIXED_SIZE_LIST:
      return static_cast<const arrow::FixedSizeListType&>(a).list_size() ==
                 static_cast<const arrow::FixedSizeListType&>(b).list_size() &&
             same_child_fields(a, b);
    case T::MAP:
      return static_cast<const arrow::MapType&>(a).keys_sorted() ==
                 static_cast<const arrow::MapType&>(b).keys_sorted() &&
             same_child_fields(a, b);
    case T::SPARSE_UNION:
    case T::DENSE_UNION:
      return static_cast<const arrow::UnionType&>(a).type_codes() ==
                 static_cast<const arrow::UnionType&>(b).type_codes() &&
             same_child_fields(a, b);
    case T::DICTIONARY: {
      // The ordering belongs to the field that holds the dictionary.
      const auto& left = static_cast<const arrow::DictionaryType&>(a);
      const auto& right = static_cast<const arrow::DictionaryType&>(b);
      // Index types are compared by the library's equality and value types by same_ipc_type, so an
      // extension value type counts as its storage type.
      return left.index_type()->Equals(*right.index_type()) &&
             same_ipc_type(left.value_type(), right.value_type());
    }
    default:
      // Plain and parameterised types, and nested types newer than this
      // code, by the library's own equality.
      return a.Equals(b, /*check_metadata=*/true);
  }
}

std::shared_ptr<arrow::ArrayData> relabel(const std::shared_ptr<arrow::ArrayData>& data,
                                          const std::shared_ptr<arrow::DataType>& type) {
  // Matching types return the same data object, so no copy is made.
  if (data->type == type || data->type->Equals(*type, /*check_metadata=*/true)) return data;
  // Copy() is shallow: the buffers are shared, and only the type, child and dictionary pointers
  // are replaced below.
  std::shared_ptr<arrow::ArrayData> out = data->Copy();
  out->type = type;
  // Children follow the target's storage layout, so an extension target relabels its children by
  // its storage type's fields.
  const arrow::DataType& layout = storage_of(*type);
  // The loop stops at the shorter of the data's children and the layout's fields.
  for (size_t i = 0; i < out->child_data.size() && i < static_cast<size_t>(layout.num_fields());
       ++i) {
    out->child_data[i] = relabel(out->child_data[i], layout.field(static_cast<int>(i))->type());
  }
  if (layout.id() == arrow::Type::DICTIONARY && out->dictionary) {
    out->dictionary =
        relabel(out->dictionary, static_cast<const arrow::DictionaryType&>(layout).value_type());
  }
  return out;
}

}  // namespace

bool same_ipc_type(const std::shared_ptr<arrow::DataType>& a,
                   const std::shared_ptr<arrow::DataType>& b) {
  return same_viewed_type(*ipc_type_view(a).type, *ipc_type_view(b).type);
}

std::shared_ptr<arrow::RecordBatch> relabel_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                  const arrow::RecordBatch& batch) {
  arrow::ArrayDataVector columns;
  columns.reserve(static_cast<size_t>(batch.num_columns()));
  for (int i = 0; i < batch.num_columns(); ++i) {
    // Column i takes the type of field i, so `schema` needs at least as many fields as the batch
    // has columns.
    columns.push_back(relabel(batch.column_data(i), schema->field(i)->type()));
  }
  return arrow::RecordBatch::Make(schema, batch.num_rows(), std::move(columns));
}

}  // namespace tolvane
