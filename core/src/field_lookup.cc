#include "field_lookup.h"

#include <arrow/type.h>

namespace tolvane {

std::optional<int> find_field_index(const arrow::Schema& schema, std::string_view name) {
  // Schema::GetFieldIndex gives up on repeated names.
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  return std::nullopt;
}

}  // namespace tolvane
