#include "binding/convert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "parallel/pool.h"
#include "util/abort.h"
#include "util/huge_pages.h"

#if defined(__linux__)
#include <dlfcn.h>
#endif

namespace tolm::py {

namespace {

/// `object`, or on failure: the interpreter's MemoryError is kept as the call's exception, and
/// any other refusal is an internal abort.
Ref created(PyObject *object, const char *what) {
  if (object == nullptr && !PyErr_ExceptionMatches(PyExc_MemoryError))
    internal_abort(std::string("could not create the result ") + what);
  return Ref(object);
}

#if defined(__linux__)
// A str of a large ASCII text, written by the work pool straight into the str's storage.
//
// The limited API makes a str only by copying a finished buffer on the calling thread, into
// memory that the kernel then faults in and clears one 4 KB page at a time; for a text of
// hundreds of MB (the program JSON of a large file) that copy was a third of `parse_gcode`.
// Instead the str is allocated empty by PyUnicode_New, which CPython exports since 3.3 although
// the stable ABI does not list it (looked up at run time, so the module still loads wherever
// the stable ABI does), its storage is asked for huge pages, and the pool copies the text into
// it. The storage of a compact ASCII str is where PyUnicode_AsUTF8AndSize points; the copy is
// made only when that pointer lies inside the object, right after its header, and the str is
// handed out only when every byte was ASCII. Otherwise an empty Ref and no exception: the
// caller takes the limited API's way.
constexpr size_t kDirectStrMinBytes = size_t{4} << 20;
// How far past the object's start a compact str's storage may begin: its header is under a
// hundred bytes in every CPython 3.
constexpr ptrdiff_t kMaxHeaderBytes = 256;

using NewStr = PyObject *(*)(Py_ssize_t size, Py_UCS4 max_char);

NewStr new_str_function() {
  static const NewStr function =
      reinterpret_cast<NewStr>(dlsym(RTLD_DEFAULT, "PyUnicode_New")); // NOLINT: a C symbol
  return function;
}

Ref direct_ascii_str(std::string_view text) {
  const NewStr new_str = new_str_function();
  if (new_str == nullptr)
    return Ref();
  Ref str(new_str(static_cast<Py_ssize_t>(text.size()), 127));
  if (!str) {
    // The limited API's way then raises the call's MemoryError, if that is what it was.
    PyErr_Clear();
    return Ref();
  }
  Py_ssize_t size = 0;
  const char *storage = PyUnicode_AsUTF8AndSize(str.get(), &size);
  const ptrdiff_t offset = storage - reinterpret_cast<const char *>(str.get());
  if (storage == nullptr || size != static_cast<Py_ssize_t>(text.size()) || offset <= 0 ||
      offset > kMaxHeaderBytes) {
    PyErr_Clear();
    return Ref();
  }
  char *const begin = const_cast<char *>(storage); // the new str's own, not yet shared
  advise_huge_pages_inside(begin, text.size());

  // Blocks end at huge page boundaries of the str, so that each page is faulted by one thread.
  const size_t head =
      huge_page_ceil(reinterpret_cast<uintptr_t>(begin)) - reinterpret_cast<uintptr_t>(begin);
  const size_t blocks =
      1 + (text.size() - std::min(head, text.size()) + kHugePageBytes - 1) / kHugePageBytes;
  std::vector<uint8_t> high_bits(blocks, 0);
  auto copy = [&](size_t block) {
    const size_t from = block == 0 ? 0 : std::min(text.size(), head + (block - 1) * kHugePageBytes);
    const size_t to = std::min(text.size(), head + block * kHugePageBytes);
    std::memcpy(begin + from, text.data() + from, to - from);
    uint8_t high = 0;
    for (size_t k = from; k < to; ++k)
      high |= static_cast<uint8_t>(text[k]);
    high_bits[block] = high & 0x80;
  };
  parallel::for_each_index(blocks, copy);
  for (uint8_t high : high_bits)
    if (high != 0)
      return Ref();
  return str;
}
#endif

} // namespace

Ref to_python(std::string_view text) {
#if defined(__linux__)
  if (text.size() >= kDirectStrMinBytes)
    if (Ref str = direct_ascii_str(text))
      return str;
#endif
  return created(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())),
                 "str");
}

Ref to_python(const Bytes &bytes) {
  return created(PyBytes_FromStringAndSize(reinterpret_cast<const char *>(bytes.data.data()),
                                           static_cast<Py_ssize_t>(bytes.data.size())),
                 "bytes");
}

Ref to_python(bool value) { return Ref::borrowed(value ? Py_True : Py_False); }
Ref to_python(double value) { return created(PyFloat_FromDouble(value), "float"); }
Ref to_python(int64_t value) { return created(PyLong_FromLongLong(value), "int"); }
Ref to_python(uint64_t value) { return created(PyLong_FromUnsignedLongLong(value), "int"); }

Ref to_python(const std::vector<bool> &flags) {
  Ref list = new_list(flags.size());
  if (!list)
    return list;
  for (size_t k = 0; k < flags.size(); ++k)
    place(list.get(), k, to_python(static_cast<bool>(flags[k])), false);
  return list;
}

Ref new_list(size_t size) { return created(PyList_New(static_cast<Py_ssize_t>(size)), "list"); }

Ref new_tuple(size_t size) { return created(PyTuple_New(static_cast<Py_ssize_t>(size)), "tuple"); }

void place(PyObject *container, size_t index, Ref item, bool tuple) {
  if (tuple)
    PyTuple_SetItem(container, static_cast<Py_ssize_t>(index), item.release());
  else
    PyList_SetItem(container, static_cast<Py_ssize_t>(index), item.release());
}

} // namespace tolm::py
