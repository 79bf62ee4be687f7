// Equality of data types as Arrow IPC streams record them (see
// ipc_field_view.h), and the re-labelling of data between two such types.
#pragma once

#include <memory>

#include <arrow/type_fwd.h>

namespace tolvane {

// True when a stream records `a` and `b` alike. Extension types count as
// their storage types. The parameters of a type (units, time zones, sizes,
// precisions, type codes, sorted keys) count, and so does every child
// field of a nested type: its name, type, nullability, dictionary ordering
// and metadata (extension entries included). What belongs to the field
// holding the type itself (its name, nullability, dictionary ordering and
// metadata) is not part of the comparison. Everything that counts shows in
// data_type_display, so two types that differ never display alike.
bool same_ipc_type(const std::shared_ptr<arrow::DataType>& a,
                   const std::shared_ptr<arrow::DataType>& b);

// `batch` with its columns relabelled to the types of `schema`'s fields,
// under `schema`. Every column's type must have the same physical layout
// as the corresponding field's type, as same_ipc_type or an equality that
// ignores only names and metadata guarantee; the data is shared, not
// copied.
std::shared_ptr<arrow::RecordBatch> relabel_batch(const std::shared_ptr<arrow::Schema>& schema,
                                                  const arrow::RecordBatch& batch);

}  // namespace tolvane
