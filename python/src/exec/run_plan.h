// Running an execution plan given as JSON text: the whole query path from
// the text to the result batches, below the Python binding.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "exec/operator.h"

namespace tolvane::exec {

// Reads `plan_text`, builds its operator tree against the bundle at
// `bundle_path` (plan_reader.h) and drives it with `snapshot` as the run's
// snapshot LSN (drive_plan.h). Returns the batches in the order the root
// produced them; the tree is released before the call returns.
//
// A text the JSON reader refuses is "TVN-6020" "invalid Native execution
// plan JSON: " + the reader's text, found before the bundle is looked at.
// Errors of the build and of the run pass unchanged.
Result<std::vector<BatchPtr>> run_plan_text(std::string_view bundle_path,
                                            std::string_view plan_text,
                                            std::optional<uint64_t> snapshot);

}  // namespace tolvane::exec
