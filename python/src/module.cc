// The module's entry point and initialisation. The only process-wide state
// is what is created here (the module object, the interpreter it belongs to,
// the engine's check for interrupted lock waits) and the class objects made
// on first use; none of it is ever freed.
#include <atomic>
#include <cstdint>

#include "binding/function.h"
#include "binding/panic.h"
#include "binding/python_api.h"
#include "function_families.h"
#include "lock_waits.h"
#include "tolvanedb_error.h"

namespace tolvane::py {

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tolvanedb_native",
    "",       // doc: "" rather than None
    0,        // no per-module state
    nullptr,  // no methods: initialisation adds every function
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The interpreter that first imported the module (-1: none yet). The
// module keeps process-wide objects, so it cannot serve a second one.
std::atomic<int64_t> owner_interpreter{-1};
PyObject* module_object = nullptr;

int init_module(PyObject* module) {
  if (add_to_module(module, "TolvaneDbError", tolvanedb_error_class()) != 0) return -1;
  if (register_bundle_functions(module) != 0) return -1;
  if (register_store_functions(module) != 0) return -1;
  if (register_segment_functions(module) != 0) return -1;
  if (register_graph_functions(module) != 0) return -1;
  return register_query_functions(module);
}

bool claim_interpreter() {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return false;
  }
  int64_t expected = -1;
  if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "_tolvanedb_native does not support being imported in sub-interpreters; "
                    "it can only be initialized once per process");
    return false;
  }
  return true;
}

PyObject* import_module() {
  if (!claim_interpreter()) return nullptr;
  if (module_object != nullptr) return Py_NewRef(module_object);
  PyRef module = PyRef::steal(PyModule_Create(&module_def));
  if (!module) return nullptr;
  // A failed initialisation drops the half-filled module; the next import
  // starts again with a fresh one.
  if (init_module(module.get()) != 0) return nullptr;
  make_lock_waits_interruptible();
  module_object = Py_NewRef(module.get());
  return module.release();
}

}  // namespace

}  // namespace tolvane::py

PyMODINIT_FUNC PyInit__tolvanedb_native(void) {
  return tolvane::py::guarded([] { return tolvane::py::import_module(); });
}
