#include "exec/project.h"

#include <string_view>
#include <utility>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "arrow_status.h"
#include "exec/column_lookup.h"

namespace tolvane::exec {
namespace {

constexpr std::string_view kFailed = "Project failed: ";

void append_quoted(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += '"';
}

// The text of a failed lookup. It lists every field of the batch, in
// order, so that a misspelt or missing name shows at once:
//   Schema error: Unable to get field named "x". Valid fields: ["nid", "name"]
EngineError missing_field_error(const arrow::Schema& schema, std::string_view name) {
  std::string message(kFailed);
  message += "Schema error: Unable to get field named ";
  append_quoted(message, name);
  message += ". Valid fields: [";
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (i > 0) message += ", ";
    append_quoted(message, schema.field(i)->name());
  }
  message += ']';
  return EngineError(code::kExecRun, std::move(message));
}

// The position of each name in `schema`, in the order of `names`; stops at
// the first name that is missing.
Result<std::vector<int>> resolve_project_indices(const arrow::Schema& schema,
                                                 const std::vector<std::string>& names) {
  std::vector<int> indices;
  indices.reserve(names.size());
  for (const std::string& name : names) {
    std::optional<int> index = find_field_index(schema, name);
    if (!index) return missing_field_error(schema, name);
    indices.push_back(*index);
  }
  return indices;
}

}  // namespace

Project::Project(std::unique_ptr<Operator> input, std::vector<std::string> columns)
    : input_(std::move(input)), columns_(std::move(columns)) {}

Status Project::open(const ExecContext& ctx) { return input_->open(ctx); }

NextBatch Project::next_batch() {
  TVN_ASSIGN_OR_RETURN(std::optional<BatchPtr> batch, input_->next_batch());
  if (!batch) return end_of_batches();
  TVN_ASSIGN_OR_RETURN(std::vector<int> indices,
                       resolve_project_indices(*(*batch)->schema(), columns_));
  // SelectColumns shares the column arrays and keeps the schema metadata
  // and the row count, also when no column is selected.
  TVN_ASSIGN_OR_RETURN(BatchPtr projected,
                       from_arrow((*batch)->SelectColumns(indices), code::kExecRun, kFailed));
  return std::optional<BatchPtr>(std::move(projected));
}

Status Project::close() { return input_->close(); }

}  // namespace tolvane::exec
