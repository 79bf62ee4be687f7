// Human-readable texts of Arrow schemas and data types, written one way
// everywhere: the schema text in segment footers, the schema text of a node
// store's manifest, and the type and name lists of drift messages. Nothing
// parses these texts back; they document what is stored.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "debug_quoted.h"

namespace tolvane {

// The display name of a data type: "Int64", "Utf8", "Timestamp(Nanosecond,
// None)", "Timestamp(Millisecond, Some(\"UTC\"))", "Decimal128(10, 2)",
// "List(<field>)", "Struct([<field>, ...])", "Map(<field>, false)",
// "Dictionary(Int32, Utf8)" and so on, where <field> is field_debug_text.
// Types are shown as an IPC stream records them (ipc_field_view.h): an
// extension type shows its storage type, and the extension's name and
// metadata show in the metadata of the field that holds it.
std::string data_type_display(const arrow::DataType& type);

// "Field { name: \"a\", data_type: Int64, nullable: true }": the name is
// left out when it is exactly "item", `nullable` appears only when true,
// `dict_is_ordered` only when set and `metadata` only when non-empty. The
// metadata includes the "ARROW:extension:name" and
// "ARROW:extension:metadata" entries of an extension type.
std::string field_debug_text(const arrow::Field& field);

// "Schema { fields: [<field>, ...], metadata: {...} }"; the schema-level
// metadata map always appears, `{}` when empty.
std::string schema_debug_text(const arrow::Schema& schema);


// "[\"a\", \"b\"]": the names, each debug_quoted, for drift messages.
std::string quoted_name_list(const std::vector<std::string>& names);
std::string quoted_name_list(const arrow::FieldVector& fields);

// The schema text of a node store: a compact JSON array with one object
// per field, members "name", "nullable" and "type" (data_type_display) in
// that order. Names that are not UTF-8 have their bad bytes replaced by
// U+FFFD so that the manifest holding the text stays readable JSON.
std::string schema_json(const arrow::FieldVector& fields);

}  // namespace tolvane
