// The one way a refusal of the Arrow library becomes an engine error: the
// caller's code, the caller's prefix, then Arrow's own text of the status.
// The prefix names what failed ("invalid Arrow IPC batch: ", "TopK failed:
// "); the library's text says why.
#pragma once

#include <string_view>
#include <utility>

#include <arrow/result.h>
#include <arrow/status.h>

#include "error.h"

namespace tolvane {

// `code` with `prefix` + `status.ToString()`. `status` must be a failure.
EngineError arrow_error(const arrow::Status& status, const char* code, std::string_view prefix);

// Success, or arrow_error of the failure.
inline Status from_arrow(const arrow::Status& status, const char* code, std::string_view prefix) {
  if (!status.ok()) return arrow_error(status, code, prefix);
  return ok_status();
}

// The value, or arrow_error of the failure.
template <typename T>
Result<T> from_arrow(arrow::Result<T> result, const char* code, std::string_view prefix) {
  if (!result.ok()) return arrow_error(result.status(), code, prefix);
  return std::move(result).ValueUnsafe();
}

}  // namespace tolvane
