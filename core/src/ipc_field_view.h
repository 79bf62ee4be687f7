// A field's type as an Arrow IPC stream records it. The stores are defined
// by what their streams say, while the Arrow library models some of that
// differently in memory:
//   - an extension type (the library turns the extension names it knows,
//     "arrow.uuid" or "arrow.json" among them, into one when it reads a
//     stream) is, in the stream, its storage type plus the field metadata
//     entries "ARROW:extension:name" and "ARROW:extension:metadata";
//   - a dictionary's ordering, which the library keeps in the dictionary
//     type, is a property of the field in the stream.
// Schema texts and drift checks look at types only through this view, at
// every level of nesting: a child field is viewed the same way.
#pragma once

#include <memory>

#include <arrow/type_fwd.h>

namespace tolvane {

inline constexpr const char* kExtensionNameKey = "ARROW:extension:name";
inline constexpr const char* kExtensionMetadataKey = "ARROW:extension:metadata";

struct IpcFieldView {
  // The type with every extension wrapper at its top taken off: the
  // storage type. A dictionary holds its values' storage type. The
  // children of a nested type are left as they are, to be viewed in turn.
  std::shared_ptr<arrow::DataType> type;
  // The field's own entries, then, for an extension, its name and its
  // serialised metadata (replacing entries of those keys); null when
  // there is none.
  std::shared_ptr<const arrow::KeyValueMetadata> metadata;
  // Whether the dictionary the field holds is ordered; false for any other
  // type.
  bool dict_is_ordered = false;
};

IpcFieldView ipc_field_view(const arrow::Field& field);

// The view of a type held by a field without metadata of its own.
IpcFieldView ipc_type_view(const std::shared_ptr<arrow::DataType>& type);

}  // namespace tolvane
