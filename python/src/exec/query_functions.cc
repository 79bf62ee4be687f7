// The query family: running an execution plan against a bundle, lowering
// Vesk text to plan JSON, and diagnosing Vesk text. The work is done in
// exec/; these functions convert the arguments and the results.
#include <optional>
#include <string>

#include "binding/function.h"
#include "binding/results.h"
#include "exec/run_plan.h"
#include "exec/vesk_lowering.h"
#include "function_families.h"
#include "ipc_stream.h"
#include "parser/vesk_diagnostic.h"
#include "tolvanedb_error.h"

namespace tolvane::py {

namespace {

constexpr Param kExecuteParams[] = {arg::text("bundle_path"), arg::text("plan_json"),
                                    arg::optional_u64("snapshot_lsn")};
constexpr Param kLowerParams[] = {arg::text("text"), arg::optional_text("class_iri_prefix")};
constexpr Param kDiagnosticParams[] = {arg::text("text")};

PyRef execute_plan(const Args& args) {
  TVN_PY_ASSIGN_OR_RAISE(RecordBatches batches,
                         exec::run_plan_text(args.text(0), args.text(1), args.optional_u64(2)));
  PyRef result = new_list();
  if (!result || batches.empty()) return result;
  // The stream is encoded straight into the bytes object returned, sized
  // exactly, rather than into a growing buffer that is then copied.
  PyRef stream;
  auto allocate = [&stream](size_t size) -> uint8_t* {
    stream = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    return stream ? reinterpret_cast<uint8_t*>(PyBytes_AsString(stream.get())) : nullptr;
  };
  Result<size_t> encoded = encode_ipc_stream_into(batches, allocate);
  batches.clear();
  if (!encoded.ok()) {
    // When the bytes object could not be made, the interpreter's own error
    // (a MemoryError) is already set and is the one raised.
    if (!stream && PyErr_Occurred()) return {};
    return raise_engine_error(encoded.error());
  }
  if (!list_append(result, std::move(stream))) return {};
  return result;
}

PyRef lower_vesk_plan(const Args& args) {
  TVN_PY_ASSIGN_OR_RAISE(std::string plan, exec::lower_vesk_plan(args.text(0), args.optional_text(1)));
  return new_str(plan);
}

PyRef vesk_diagnostic(const Args& args) {
  std::optional<vesk::Diagnostic> diagnostic = vesk::diagnose_vesk(args.text(0));
  if (!diagnostic) return new_none();
  PyRef dict = new_dict();
  if (!dict_set_str(dict, "code", diagnostic->code) ||
      !dict_set_str(dict, "message", diagnostic->message) ||
      !dict_set_optional_u64(dict, "span_start", diagnostic->span_start) ||
      !dict_set_optional_u64(dict, "span_end", diagnostic->span_end) ||
      !dict_set_optional_str(dict, "hint", diagnostic->hint)) {
    return {};
  }
  return dict;
}

constexpr Function kExecutePlan{"execute_plan", kExecuteParams, execute_plan};
constexpr Function kLowerVeskPlan{"lower_vesk_plan", kLowerParams, lower_vesk_plan};
constexpr Function kVeskDiagnostic{"vesk_diagnostic", kDiagnosticParams, vesk_diagnostic};

}  // namespace

int register_query_functions(PyObject* module) {
  return add_functions<kExecutePlan, kLowerVeskPlan, kVeskDiagnostic>(module);
}

}  // namespace tolvane::py
