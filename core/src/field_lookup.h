// Finding a field by name, as every part of the engine does: the first
// field whose name equals the wanted name byte for byte (no case folding,
// trimming or splitting at "."). A schema may repeat a name; the first
// one counts.
#pragma once

#include <optional>
#include <string_view>

#include <arrow/type_fwd.h>

namespace tolvane {

// The position of the first field of `schema` named `name`, or none.
std::optional<int> find_field_index(const arrow::Schema& schema, std::string_view name);

}  // namespace tolvane
