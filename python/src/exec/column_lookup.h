// Finding a batch's column by name, as Filter, Project and TopK do: the
// first field of that name (field_lookup.h). Each batch is looked up anew.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <arrow/type_fwd.h>

#include "error.h"
#include "field_lookup.h"

namespace tolvane::exec {

// The UInt64 column named `name`. Fails ("TVN-6001") with `not_found_prefix`
// + name when there is none, and with `not_u64_message` when its type is
// anything but UInt64 (other integer widths and dictionaries included).
Result<std::shared_ptr<arrow::UInt64Array>> find_u64_column(
    const arrow::RecordBatch& batch, std::string_view name,
    std::string_view not_found_prefix, std::string_view not_u64_message);

}  // namespace tolvane::exec
