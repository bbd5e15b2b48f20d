// The `Plan` class of `tolm._native`: a plan read once and held natively, so that comparing or
// drawing a large file never builds its program JSON.
#pragma once

#include "binding/python.h"

namespace tolm::py {

/// Creates the class object (for the module table).
PyObject *make_plan_type(PyObject *module);

} // namespace tolm::py
