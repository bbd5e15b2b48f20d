// The module frame of `tolm._native`, the package's own native module: what the `tolm` package
// needs beyond `_tolm`, built from the same core library and binding layer. Its table is in the
// published order.
#include "binding/errors.h"
#include "binding/function.h"
#include "binding/module_frame.h"
#include "binding/python.h"
#include "native/definitions.h"
#include "native/env_plan_class.h"
#include "native/plan_class.h"

namespace tolm::py {

namespace {

// The module's table of functions and classes, handed to init_module together with g_module_def in
// PyInit__native. Each TOLM_FUNCTION entry pairs a Python signature and docstring with its native
// function. Each TOLM_CLASS entry names a factory that builds the class object. The index lists
// after `check` and `parse` are orders over their parameters, counted from 0 for `path_or_bytes`.
// For `check`, each list holds 0 to 7 once. For `parse`, `layers` (1) is read before the input
// (0).
ModuleEntry kTable[] = {
    TOLM_FUNCTION("build_info()",
                  "How the core library was built: a dict with its version, the compiler and "
                  "whether it carries the\n"
                  "address and undefined-behaviour sanitizers.",
                  build_info),
    TOLM_FUNCTION(
        "read_source(path_or_bytes, max_text_bytes=None)",
        "Read G-code from a file (a path) or from bytes: plain text, gzip-compressed text or "
        "Prusa binary\n"
        "G-code. Returns a dict: `kind` (\"text\", \"gzip\" or \"bgcode\"), `gzip` (whether "
        "it was\n"
        "gzip-compressed), `gcode` (the text as bytes), `metadata` (the binary file's "
        "file, printer,\n"
        "print and slicer blocks as lists of (key, value)) and `utf8_warning` (None, or "
        "the line, byte\n"
        "offset and message of the first invalid UTF-8). `max_text_bytes` bounds what compressed "
        "or binary\n"
        "content may decode to (None: the core's default). Binary or damaged content raises "
        "ValueError; a "
        "file that\n"
        "cannot be read raises OSError (FileNotFoundError, IsADirectoryError).",
        read_source),
    TOLM_FUNCTION("estimate(gcode, machine_json=None, preset=None)",
                  "Print time (JSON) of G-code text (str or bytes) as the printer's firmware plans "
                  "it, on the machine\n"
                  "given as JSON (fields override the file's), a bundled preset name, or what the "
                  "file says.",
                  estimate),
    TOLM_FUNCTION("printers()", "The bundled printer presets as JSON.", printers),
    TOLM_FUNCTION(
        "check(path_or_bytes, resolution_um=200, profile_json=None, layers=\"auto\", "
        "progress=None, printer=None, identities=False, parallel=True)",
        "Check G-code from a file (a path) or from bytes in one native pass: what the parser\n"
        "understood, print time, printability, travels over material, deposit statistics and\n"
        "whether tolm can rewrite the file without changing its material. Returns the report as\n"
        "JSON text, with its verdict (\"ok\", \"warning\" or \"error\") and the errors, warnings\n"
        "and notes behind it. Content that is not G-code is a report with an error; a file that\n"
        "cannot be read raises OSError. The interpreter lock is released while the file is\n"
        "checked. `layers` cuts the text into layers at its layer markers (\"markers\"), where "
        "the\n"
        "extrusion height changes (\"z\"), or at markers when it has any (\"auto\"). `progress`, "
        "a\n"
        "writable buffer of three 64-bit words (an array('Q', [0, 0, 0])), receives the stage\n"
        "(0 reading, 1 parsing and timing, 2 layers, 3 done), the layers done and the layers in\n"
        "all, for another thread to show. `profile_json` gives the machine: a whole machine\n"
        "profile (which the printability record then uses), or any of the values\n"
        "`tolm.printers()` lists; `printer` names a bundled printer for the values neither the\n"
        "profile nor the file gives. With `identities`, the report also gives the plan's\n"
        "material fingerprint at `resolution_um` and its canonical content hash. Without\n"
        "`parallel`, the check runs on the calling thread alone: for callers that check many\n"
        "files on threads of their own.",
        // The types of the options first, then their values, then the machine and the printer;
        // the input is looked at last.
        check, converts<1, 2, 3, 5, 4, 6, 7, 0>, reads<3, 1, 2, 5, 0, 4, 6, 7>),
    TOLM_CLASS("EnvPlan", make_env_plan_type),
    TOLM_FUNCTION("travel_order(program_json, resolution_um=200)",
                  "Run the travel-order pass that `check` measures on a low-level program (JSON): "
                  "within each\n"
                  "layer the extrusions are printed nearest first from (0, 0), a path reversed "
                  "when its far end is\n"
                  "nearer, and the travels between them rebuilt. Returns a dict: `program` (the "
                  "reordered program,\n"
                  "JSON), `travel_before_um`, `travel_after_um` and `keeps_material` (whether "
                  "every layer's material\n"
                  "fingerprint at `resolution_um` is unchanged). The interpreter lock is released "
                  "while it runs.",
                  travel_order),
    TOLM_FUNCTION("parse(path_or_bytes, layers=\"auto\")",
                  "Parse G-code from a file (a path) or from bytes (plain text, gzip-compressed "
                  "text or Prusa\n"
                  "binary G-code) into a low-level program, cut into layers at its layer markers "
                  "(\"markers\"),\n"
                  "where the extrusion height changes (\"z\"), or at markers when it has any "
                  "(\"auto\"). Returns a\n"
                  "dict: `program` (JSON), `diagnostics` (JSON, as `_tolm.parse_gcode` gives "
                  "them) and\n"
                  "`layers_from` (\"markers\" or \"z\", the cut used). Content that is not "
                  "G-code raises ValueError, a\n"
                  "file that cannot be read OSError. The interpreter lock is released while it "
                  "runs.",
                  // The cut's name is checked before the input is looked at.
                  parse, reads<1, 0>),
    TOLM_FUNCTION("occupancy_raster(program_json, layer, resolution_um=200)",
                  "The occupied cells of one layer of a low-level program (JSON) over their "
                  "bounding box:\n"
                  "`(matrix, (rows, columns), (x_um, y_um))`. `matrix` (a `Matrix`) holds uint8 "
                  "0/1 values, row by\n"
                  "row: row r, column c is cell (min_i + c, min_j + r), the cell whose corner is "
                  "(x_um, y_um) plus\n"
                  "(c, r) times the resolution. An empty layer gives shape (0, 0) at (0, 0). A "
                  "layer index outside\n"
                  "the plan raises ValueError. The interpreter lock is released while it runs.",
                  occupancy_raster),
    TOLM_FUNCTION("feature_rows(program_json)",
                  "The per-toolpath feature rows of a low-level program (JSON): `(matrix, rows, "
                  "columns)`, `matrix`\n"
                  "(a `Matrix`) holding float64 values row by row in the columns of "
                  "`_tolm.feature_columns()` (a\n"
                  "missing flow is NaN). The interpreter lock is released while it runs.",
                  feature_rows),
    TOLM_CLASS("Matrix", make_matrix_type),
    TOLM_CLASS("Plan", make_plan_type),
};

// An m_size of 0 gives the module no per-module state. m_methods and the slot and GC hooks stay
// null. Every function and class comes from kTable through init_module, not from this definition.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "tolm._native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Both modules raise `_tolm.InternalError`, so one `except` catches a broken invariant of
// either.
bool adopt_tolm_internal_error() {
  // Importing `_tolm` first makes loading `_native` fail whenever `_tolm` cannot be imported. The
  // returned reference is new and must be released below.
  PyObject *tolm = PyImport_ImportModule("_tolm");
  // On failure Python has already set the import error. Returning false passes it on unchanged,
  // and PyInit__native turns it into a failed import.
  if (tolm == nullptr)
    return false;
  // A new reference to the exception type, or null with AttributeError set when `_tolm` has no
  // such attribute.
  PyObject *type = PyObject_GetAttrString(tolm, "InternalError");
  // The module reference is no longer needed once the attribute is fetched. `_tolm` itself stays
  // loaded through the interpreter's module cache.
  Py_DECREF(tolm);
  if (type == nullptr)
    return false;
  // From here the errors this module raises for a broken invariant use the same type object
  // `_tolm` exposes, not a separate class.
  adopt_internal_error_type(type);
  // Only this function's own reference is dropped. `_tolm` still holds the type as its attribute.
  Py_DECREF(type);
  return true;
}

} // namespace

} // namespace tolm::py

// CPython finds the entry point by the last component of the module's name, `_native`, prefixed
// with `PyInit_`; hence the double underscore.
PyMODINIT_FUNC PyInit__native(void) {
  // The shared error type is adopted before the module is built, so no function in kTable can run
  // before it is in place. A null return with the exception set makes `import tolm._native` raise
  // that exception.
  if (!tolm::py::adopt_tolm_internal_error())
    return nullptr;
  // Single-phase initialisation: the result of init_module, a module object or null with an
  // exception set, is what the import returns.
  return tolm::py::init_module(tolm::py::g_module_def, tolm::py::kTable);
}
