#include "exec/run_plan.h"

#include <memory>
#include <string>

#include "exec/drive_plan.h"
#include "exec/plan_reader.h"
#include "json_value.h"

namespace tolvane::exec {

namespace {

// The reader's errors are TVN-9000 where other JSON is read; a plan's text
// is part of the plan, so its faults are plan faults.
Result<json::Value> read_plan_text(std::string_view text) {
  auto value = json::parse_value(text);
  if (!value.ok()) {
    return EngineError(code::kPlanShape,
                       "invalid Native execution plan JSON: " + value.error().message());
  }
  return value;
}

}  // namespace

Result<std::vector<BatchPtr>> run_plan_text(std::string_view bundle_path,
                                            std::string_view plan_text,
                                            std::optional<uint64_t> snapshot) {
  TVN_ASSIGN_OR_RETURN(json::Value plan, read_plan_text(plan_text));
  TVN_ASSIGN_OR_RETURN(std::unique_ptr<Operator> root, build_operator(plan, bundle_path));
  return drive_plan(*root, ExecContext{snapshot});
}

}  // namespace tolvane::exec
