// Panics: failures of the interpreter itself and conditions the engine
// treats as impossible. Inside the module a panic is a C++ exception;
// `guarded` catches it (and every other C++ exception) at the boundary
// with the interpreter and raises the panic exception instead, a class
// derived from BaseException so that `except Exception` does not swallow
// it. Running out of memory is no defect: std::bad_alloc, and the
// std::length_error of a container asked for more than it can hold, raise
// MemoryError. No C++ exception ever crosses into the interpreter.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "binding/python_api.h"

namespace tolvane::py {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Throws a Panic carrying `message`.
[[noreturn]] void panic(std::string message);

// For an interpreter call that failed to create an object the engine
// cannot do without (a str, int, list or dict of a result): prints the
// interpreter's pending error to standard error and panics with
// "Python API call failed".
[[noreturn]] void api_call_failed();

// The panic exception class, "tolvanedb_native.PanicException", created on
// first use. Null (with an error set) if it cannot be created.
PyObject* panic_exception_class();

// Sets the panic exception with `message` as its only argument.
void raise_panic(const char* message) noexcept;

// Runs `body` (returning PyObject*) and turns any C++ exception it throws
// into MemoryError (an allocation failure) or the panic exception (any
// other), returning null.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("unknown C++ exception");
  }
  return nullptr;
}

}  // namespace tolvane::py
