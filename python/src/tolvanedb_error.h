// TolvaneDbError, the one Python exception class for engine failures, and
// the conversion of an EngineError into it. The exception's single
// argument is the error's text: "CODE: message", then "\nHint: hint" when
// the error carries a hint.
#pragma once

#include "binding/python_api.h"
#include "error.h"

namespace tolvane::py {

// The class "tolvanedb_native.TolvaneDbError" (base Exception, no doc),
// created on first use and kept for the life of the process. A failure to
// create it is a panic.
PyObject* tolvanedb_error_class();

// Raises `error` as TolvaneDbError, unless an exception is pending already
// (one raised by a signal handler while the engine waited for a lock),
// which then stays the call's exception. Returns an empty PyRef so that a
// function body can `return raise_engine_error(...)`.
PyRef raise_engine_error(const EngineError& error);

}  // namespace tolvane::py

// In a function body: evaluates a Result expression; on error raises it as
// TolvaneDbError and returns, else assigns the value to `lhs`.
#define TVN_PY_ASSIGN_OR_RAISE(lhs, expr) \
  TVN_PY_ASSIGN_OR_RAISE_IMPL(TVN_CONCAT(tvn_py_result_, __LINE__), lhs, expr)
#define TVN_PY_ASSIGN_OR_RAISE_IMPL(tmp, lhs, expr)         \
  auto tmp = (expr);                                        \
  if (!tmp.ok()) return ::tolvane::py::raise_engine_error(tmp.error()); \
  lhs = std::move(tmp).value()

// In a function body: raises the error of a Status expression and returns.
#define TVN_PY_RAISE_IF_ERROR(expr)                                           \
  do {                                                                        \
    auto&& tvn_py_status_ = (expr);                                           \
    if (!tvn_py_status_.ok()) return ::tolvane::py::raise_engine_error(tvn_py_status_.error()); \
  } while (0)
