// The sequence-of-u64 conversion. Edge lists of millions of ids pass
// through here, so the common containers have fast paths; every path gives
// what iterating the object and converting each item would give, and any
// object a fast path is unsure of takes the general path, whose errors are
// the ones a caller sees.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "binding/args.h"

namespace tolvane::py {

namespace {

constexpr const char* kSequenceName = "Sequence";

// At most this many items are reserved on an object's word alone: a
// sequence's reported length is only a hint, and one that claims far more
// items than it yields must convert like the items it yields. Past it the
// vector grows as items arrive.
constexpr Py_ssize_t kMaxReservedFromHint = Py_ssize_t{1} << 20;

// The general path: iterate and convert each item.
bool convert_iterated(PyObject* object, std::vector<uint64_t>& out) {
  // The length only sizes the vector: an object that cannot report one is
  // still iterated.
  Py_ssize_t length = PySequence_Size(object);
  if (length < 0) {
    PyErr_Clear();
    length = 0;
  }
  out.reserve(static_cast<size_t>(std::min(length, kMaxReservedFromHint)));
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    uint64_t value;
    if (!convert_u64(item.get(), value)) return false;
    out.push_back(value);
  }
  return !PyErr_Occurred();
}

// An exact list or tuple, read by index without an iterator. The length is
// read again on every step, as the list iterator does, since converting an
// item may run code that changes the list.
template <Py_ssize_t (*Size)(PyObject*), PyObject* (*GetItem)(PyObject*, Py_ssize_t)>
bool convert_indexed(PyObject* object, std::vector<uint64_t>& out) {
  out.reserve(static_cast<size_t>(Size(object)));
  for (Py_ssize_t i = 0; i < Size(object); ++i) {
    // Held while converting: __index__ may drop the container's reference.
    PyRef item = PyRef::borrow(GetItem(object, i));
    if (!item) return false;
    uint64_t value;
    if (!convert_u64(item.get(), value)) return false;
    out.push_back(value);
  }
  return true;
}

bool type_is(PyTypeObject* type, const char* module_name, const char* name) {
  PyRef module = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  PyRef type_name = PyRef::steal(PyType_GetName(type));
  bool same = module && type_name && PyUnicode_Check(module.get()) &&
              PyUnicode_CompareWithASCIIString(module.get(), module_name) == 0 &&
              PyUnicode_CompareWithASCIIString(type_name.get(), name) == 0;
  PyErr_Clear();
  return same;
}

// The containers whose iteration yields exactly the integers their buffer
// holds. Subclasses are left out: they may iterate differently (a masked
// array, for one).
bool iterates_as_its_buffer(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  return type == &PyBytes_Type || type == &PyByteArray_Type || type == &PyMemoryView_Type ||
         type_is(type, "numpy", "ndarray") || type_is(type, "array", "array");
}

// Copies `count` items of type T, `stride` bytes apart. False (nothing
// raised) when a signed item is negative: the general path then reports it.
template <typename T>
bool copy_integers(const char* data, Py_ssize_t stride, Py_ssize_t count,
                   std::vector<uint64_t>& out) {
  out.resize(static_cast<size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    T value;
    std::memcpy(&value, data + i * stride, sizeof value);
    if constexpr (std::is_signed_v<T>) {
      if (value < 0) return false;
    }
    out[static_cast<size_t>(i)] = static_cast<uint64_t>(value);
  }
  return true;
}

bool copy_any_integers(const Py_buffer& view, bool is_signed, std::vector<uint64_t>& out) {
  const char* data = static_cast<const char*>(view.buf);
  Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
  Py_ssize_t count = view.shape != nullptr ? view.shape[0] : view.len / view.itemsize;
  switch (view.itemsize) {
    case 1:
      return is_signed ? copy_integers<int8_t>(data, stride, count, out)
                       : copy_integers<uint8_t>(data, stride, count, out);
    case 2:
      return is_signed ? copy_integers<int16_t>(data, stride, count, out)
                       : copy_integers<uint16_t>(data, stride, count, out);
    case 4:
      return is_signed ? copy_integers<int32_t>(data, stride, count, out)
                       : copy_integers<uint32_t>(data, stride, count, out);
    case 8:
      return is_signed ? copy_integers<int64_t>(data, stride, count, out)
                       : copy_integers<uint64_t>(data, stride, count, out);
  }
  return false;
}

// The items of a contiguous buffer of 64-bit integers, when they can be
// read in place as unsigned values (a signed buffer must hold no negative
// item).
std::optional<std::span<const uint64_t>> in_place_items(const Py_buffer& view, bool is_signed) {
  bool contiguous = view.strides == nullptr || view.strides[0] == 8;
  if (view.itemsize != 8 || !contiguous) return std::nullopt;
  std::span<const uint64_t> items(static_cast<const uint64_t*>(view.buf),
                                  static_cast<size_t>(view.len / 8));
  if (is_signed) {
    for (uint64_t item : items) {
      if (item >> 63) return std::nullopt;
    }
  }
  return items;
}

// A one-dimensional buffer of native-order integers (numpy arrays,
// array.array, bytes, memoryview) is read without iterating it. False,
// with nothing raised, when the object is not such a buffer or holds a
// negative item.
bool read_integer_buffer(PyObject* object, U64Sequence& out) {
  if (!iterates_as_its_buffer(object)) return false;
  U64Sequence::HeldBuffer held;
  {
    auto buffer = std::make_unique<Py_buffer>();
    if (PyObject_GetBuffer(object, buffer.get(), PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
      PyErr_Clear();
      return false;
    }
    held.reset(buffer.release());
  }
  const char* format = held->format != nullptr ? held->format : "B";
  // '@', '=' and '<' are this (64-bit little-endian) machine's order; the
  // item size comes from the exporter, not from the format letter.
  if (*format == '@' || *format == '=' || *format == '<') ++format;
  bool one_integer = format[0] != '\0' && format[1] == '\0' &&
                     std::strchr("bBhHiIlLqQnN", format[0]) != nullptr;
  if (held->ndim != 1 || !one_integer) return false;
  bool is_signed = std::islower(static_cast<unsigned char>(format[0]));

  if (auto items = in_place_items(*held, is_signed)) {
    out = U64Sequence(std::move(held), *items);
    return true;
  }
  std::vector<uint64_t> copied;
  if (!copy_any_integers(*held, is_signed, copied)) return false;
  out = U64Sequence(std::move(copied));
  return true;
}

}  // namespace

void U64Sequence::BufferRelease::operator()(Py_buffer* buffer) const {
  PyBuffer_Release(buffer);
  delete buffer;
}

bool convert_u64_sequence(PyObject* object, U64Sequence& out) {
  if (PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(object)) return raise_cannot_convert(object, kSequenceName);
  if (read_integer_buffer(object, out)) return true;
  std::vector<uint64_t> items;
  bool converted;
  // Exact types only: a subclass may iterate differently from its storage.
  if (PyList_CheckExact(object)) {
    converted = convert_indexed<PyList_Size, PyList_GetItem>(object, items);
  } else if (PyTuple_CheckExact(object)) {
    converted = convert_indexed<PyTuple_Size, PyTuple_GetItem>(object, items);
  } else {
    converted = convert_iterated(object, items);
  }
  if (converted) out = U64Sequence(std::move(items));
  return converted;
}

}  // namespace tolvane::py
