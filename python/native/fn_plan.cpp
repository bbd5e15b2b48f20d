// The plan functions of `tolm._native`: the travel-order pass, parsing with a layer cut, and the
// raster and feature matrices handed to NumPy as buffers it wraps where the core built them.
#include <algorithm>
#include <string>

#include "binding/guard.h"
#include "binding/native_class.h"
#include "denote/fingerprint.h"
#include "denote/occupancy.h"
#include "feature/feature_matrix.h"
#include "frontend/gcode/parser.h"
#include "ir/json_io.h"
#include "ir/length.h"
#include "native/definitions.h"
#include "pass/travel_order.h"
#include "util/numeric.h"

namespace tolm::py {
namespace {

using MatrixClass = NativeClass<NativeMatrix>;

NativeMatrix matrix_of(auto values, uint64_t rows, uint64_t columns) {
  using Value = typename decltype(values)::value_type;
  NativeMatrix matrix{std::move(values), {}, {}};
  matrix.shape = {static_cast<Py_ssize_t>(rows), static_cast<Py_ssize_t>(columns)};
  matrix.strides = {static_cast<Py_ssize_t>(columns * sizeof(Value)),
                    static_cast<Py_ssize_t>(sizeof(Value))};
  return matrix;
}

// The buffer protocol's export: the whole matrix with its shape and format when the consumer
// asks for them (numpy.asarray, memoryview), else its bytes (numpy.frombuffer). The values are
// the instance's own, so a consumer may write them.
int export_matrix(PyObject *self, Py_buffer *view, int flags) {
  NativeMatrix &matrix = MatrixClass::value(self);
  // Always a valid pointer, also for no values.
  static uint8_t no_values = 0;
  void *data = &no_values;
  Py_ssize_t item_size = 1;
  const char *format = "B";
  std::visit(
      [&](auto &values) {
        if (!values.empty())
          data = values.data();
        item_size = static_cast<Py_ssize_t>(sizeof(values[0]));
        format = sizeof(values[0]) == 1 ? "B" : "d";
      },
      matrix.values);
  const bool rows_and_columns = matrix.shape[0] > 1 && matrix.shape[1] > 1;
  if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS && rows_and_columns) {
    PyErr_SetString(PyExc_BufferError, "the matrix is row-major (C-contiguous), not Fortran");
    view->obj = nullptr;
    return -1;
  }
  view->obj = Py_NewRef(self);
  view->buf = data;
  view->len = matrix.shape[0] * matrix.shape[1] * item_size;
  view->readonly = 0;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  if ((flags & PyBUF_ND) == PyBUF_ND) {
    view->itemsize = item_size;
    view->format = (flags & PyBUF_FORMAT) != 0 ? const_cast<char *>(format) : nullptr;
    view->ndim = 2;
    view->shape = matrix.shape.data();
    view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? matrix.strides.data() : nullptr;
  } else {
    // Without a shape the consumer takes bytes.
    view->itemsize = 1;
    view->format = (flags & PyBUF_FORMAT) != 0 ? const_cast<char *>("B") : nullptr;
    view->ndim = 1;
    view->shape = nullptr;
    view->strides = nullptr;
  }
  return 0;
}

int64_t saturating_product(int64_t a, int64_t b) {
  return static_cast<int64_t>(std::clamp<int128>(static_cast<int128>(a) * b, kInt64Min, kInt64Max));
}

} // namespace

PyObject *make_matrix_type(PyObject *) {
  static PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};
  static const PyType_Slot buffer_slots[] = {
      {Py_bf_getbuffer, reinterpret_cast<void *>(&export_matrix)},
  };
  return MatrixClass::create(
      "tolm._native.Matrix",
      "A row-major matrix of uint8 or float64 values that the core built, exported through the "
      "buffer\nprotocol with its shape and format: numpy.asarray or numpy.frombuffer wraps it "
      "without a copy.",
      no_methods, buffer_slots);
}

Ref travel_order(ir::lo::Program program, AtLeast<1> resolution_um) {
  json::Text reordered_json;
  double before_um = 0.0, after_um = 0.0;
  bool keeps_material = false;
  {
    const ReleasedLock released;
    // A sum of no travels is -0.0; adding 0.0 reports it as 0.0.
    before_um = ir::travel_length_um(program) + 0.0;
    // The pass reorders each layer on its own and tells where each extrusion went: a layer that
    // follows its origins keeps its material without being drawn; any other is drawn before and
    // after (its fingerprint compared, as the fold of the plan's would be).
    keeps_material = true;
    for (ir::lo::Layer &layer : program.layers) {
      const ir::lo::Layer before = layer;
      const std::vector<pass::Origin> origins = pass::reorder_layer(pass::TravelOrder{}, layer);
      if (!pass::follows_origins(before, layer, origins))
        keeps_material =
            keeps_material &&
            denote::fingerprint(denote::occupancy_of_layer(before, resolution_um.value)) ==
                denote::fingerprint(denote::occupancy_of_layer(layer, resolution_um.value));
    }
    after_um = ir::travel_length_um(program) + 0.0;
    reordered_json = ir::to_json(program);
  }
  const std::string_view text = reordered_json.view();
  return Ref(Py_BuildValue("{ss#sdsdsO}", "program", text.data(),
                           static_cast<Py_ssize_t>(text.size()), "travel_before_um", before_um,
                           "travel_after_um", after_um, "keeps_material",
                           keeps_material ? Py_True : Py_False));
}

std::expected<Ref, SourceFailure> parse(const PathOrBytes &input,
                                        frontend::gcode::LayerCut layers) {
  json::Text program_json, diagnostics_json;
  frontend::gcode::LayerCut used{};
  {
    const ReleasedLock released;
    std::expected<source::Source, source::Error> source =
        input.path ? source::load(*input.path) : source::from_bytes(input.bytes);
    if (!source)
      return std::unexpected(SourceFailure{std::move(source.error()), input.filename});
    frontend::gcode::ParseReport report =
        frontend::gcode::parse(source->text.view(), {.layer_cut = layers});
    source->text = {};
    used = report.layer_cut;
    // The records are freed while they are written: they are not needed while the texts are made.
    program_json = ir::to_json(std::move(report.program));
    json::Writer writer;
    frontend::gcode::write_diagnostics(writer, report.diagnostics);
    diagnostics_json = writer.take();
  }
  const std::string_view program = program_json.view(), diagnostics = diagnostics_json.view();
  return Ref(Py_BuildValue("{ss#ss#ss}", "program", program.data(),
                           static_cast<Py_ssize_t>(program.size()), "diagnostics",
                           diagnostics.data(), static_cast<Py_ssize_t>(diagnostics.size()),
                           "layers_from", layer_cut_name(used)));
}

std::expected<Ref, ValueError> occupancy_raster(const ir::lo::Program &program, int64_t layer,
                                                AtLeast<1> resolution_um) {
  if (layer < 0 || static_cast<uint64_t>(layer) >= program.layers.size())
    return std::unexpected(kLayerIndexOutOfRange);
  denote::DenseLayer dense;
  {
    // Layers are rasterized independently: the layer alone gives its cells in the whole plan.
    const ReleasedLock released;
    dense = denote::to_dense(denote::occupancy_of_layer(program.layers[static_cast<size_t>(layer)],
                                                        resolution_um.value));
  }
  const int64_t x_um = saturating_product(dense.min_i, dense.resolution_um);
  const int64_t y_um = saturating_product(dense.min_j, dense.resolution_um);
  Ref matrix = MatrixClass::wrap(matrix_of(std::move(dense.bytes), dense.rows, dense.cols));
  if (!matrix)
    return Ref();
  return Ref(Py_BuildValue("(N(KK)(LL))", matrix.release(),
                           static_cast<unsigned long long>(dense.rows),
                           static_cast<unsigned long long>(dense.cols),
                           static_cast<long long>(x_um), static_cast<long long>(y_um)));
}

Ref feature_rows(const ir::lo::Program &program) {
  feature::FeatureMatrix features;
  {
    const ReleasedLock released;
    features = feature::toolpath_feature_matrix(program);
  }
  Ref matrix = MatrixClass::wrap(
      matrix_of(std::move(features.values), features.rows, feature::kFeatureColumns));
  if (!matrix)
    return matrix;
  return Ref(Py_BuildValue("(NKK)", matrix.release(),
                           static_cast<unsigned long long>(features.rows),
                           static_cast<unsigned long long>(feature::kFeatureColumns)));
}

} // namespace tolm::py
