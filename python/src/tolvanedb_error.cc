#include "tolvanedb_error.h"

#include "binding/panic.h"

namespace tolvane::py {

PyObject* tolvanedb_error_class() {
  // Created once; the interpreter lock serialises the first use.
  static PyObject* error_class = nullptr;
  if (error_class == nullptr) {
    error_class =
        PyErr_NewException("tolvanedb_native.TolvaneDbError", PyExc_Exception, nullptr);
    if (error_class == nullptr) panic("Failed to initialize new exception type.");
  }
  return error_class;
}

PyRef raise_engine_error(const EngineError& error) {
  // A signal handler that raised while the engine waited for a lock is
  // why the engine gave up: its exception (KeyboardInterrupt for Ctrl-C)
  // is the call's outcome, not the interrupted wait's error.
  if (PyErr_Occurred() != nullptr) return {};
  PyObject* error_class = tolvanedb_error_class();
  std::string text = error.to_string();
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return {};
  PyRef exception =
      PyRef::steal(PyObject_CallFunctionObjArgs(error_class, message.get(), nullptr));
  if (!exception) return {};
  PyErr_SetObject(error_class, exception.get());
  return {};
}

}  // namespace tolvane::py
