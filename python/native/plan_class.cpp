// The methods of `tolm._native.Plan`. A plan is read from G-code (text, gzip or Prusa binary, its
// layers cut as the check cuts them) or from low-level program JSON, and never changes: every
// method takes it shared, so the long ones run without the interpreter lock.
#include "native/plan_class.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "binding/bind.h"
#include "binding/guard.h"
#include "binding/native_class.h"
#include "diff/material_diff.h"
#include "frontend/gcode/parser.h"
#include "ir/json_io.h"
#include "native/definitions.h"
#include "json/writer.h"

namespace tolm::py {
namespace {

struct Plan {
  ir::lo::Program program;
  /// How a G-code file was cut into layers; none for program JSON, whose layers are its own.
  std::optional<frontend::gcode::LayerCut> layers_from;
};

using PlanClass = NativeClass<Plan>;

constexpr std::string_view kProgramJsonPrefix = "invalid low-level program JSON: ";

constexpr std::string_view kUtf8Bom = "\xef\xbb\xbf";

// The text as program JSON, without a byte-order mark an editor may have written, when it is
// that: program JSON opens with "{" or "[" after any whitespace; G-code never does.
std::optional<std::string_view> program_json(std::string_view text) {
  if (text.starts_with(kUtf8Bom))
    text.remove_prefix(kUtf8Bom.size());
  const size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos || (text[first] != '{' && text[first] != '['))
    return std::nullopt;
  return text;
}

std::expected<Plan, std::variant<SourceFailure, ReadFailure>>
read(const PathOrBytes &input, frontend::gcode::LayerCut layers) {
  const ReleasedLock released;
  std::expected<source::Source, source::Error> source =
      input.path ? source::load(*input.path) : source::from_bytes(input.bytes);
  if (!source)
    return std::unexpected(SourceFailure{std::move(source.error()), input.filename});
  Plan plan;
  const std::string_view text = source->text.view();
  if (const std::optional<std::string_view> json_text = program_json(text)) {
    std::expected<ir::lo::Program, json::ReadError> program = ir::read_lo_program(*json_text);
    if (!program)
      return std::unexpected(ReadFailure{kProgramJsonPrefix, std::move(program.error())});
    plan.program = std::move(*program);
    return plan;
  }
  frontend::gcode::ParseReport report = frontend::gcode::parse(text, {.layer_cut = layers});
  plan.program = std::move(report.program);
  plan.layers_from = report.layer_cut;
  return plan;
}

uint64_t layer_count(const Plan &plan) { return plan.program.layers.size(); }

std::optional<std::string> layers_from(const Plan &plan) {
  if (!plan.layers_from)
    return std::nullopt;
  return layer_cut_name(*plan.layers_from);
}

json::Text diff(const Plan &plan, const Plan &other, AtLeast<1> resolution_um) {
  const ReleasedLock released;
  const diff::MaterialDiff diff =
      diff::material_diff(plan.program, other.program, resolution_um.value);
  json::Writer writer;
  writer.begin_object();
  writer.key("iou");
  diff::write_gcode_diff(writer, diff.iou);
  writer.key("graded");
  diff::write_graded_diff(writer, diff.graded);
  writer.end_object();
  return writer.take();
}

std::expected<json::Text, ValueError> layer_json(const Plan &plan, int64_t layer) {
  if (layer < 0 || static_cast<uint64_t>(layer) >= plan.program.layers.size())
    return std::unexpected(kLayerIndexOutOfRange);
  const ReleasedLock released;
  ir::lo::Program one;
  one.layers.push_back(plan.program.layers[static_cast<size_t>(layer)]);
  return ir::to_json(std::move(one));
}

PyMethodDef kMethods[] = {
    TOLM_METHOD(Plan, "read(path_or_bytes, layers=\"auto\")",
                "Read a plan from a file (a path) or from bytes: G-code (plain text, "
                "gzip-compressed text or Prusa\nbinary G-code), cut into layers at its layer "
                "markers (\"markers\"), where the extrusion height\nchanges (\"z\"), or at markers "
                "when it has any (\"auto\"); or low-level program JSON, as it is.\nContent that "
                "is neither raises ValueError, a file that cannot be read OSError. The "
                "interpreter\nlock is released while it reads.",
                // The cut's name is checked before the input is looked at.
                read, reads<1, 0>),
    TOLM_METHOD(Plan, "layer_count($self)", "How many layers the plan has.", layer_count),
    TOLM_METHOD(Plan, "layers_from($self)",
                "How a G-code file was cut into layers (\"markers\" or \"z\"); None for program "
                "JSON.",
                layers_from),
    TOLM_METHOD(Plan, "diff($self, other, resolution_um=200)",
                "The material diff to `other` (a `Plan`) as JSON: `iou`, as "
                "`_tolm.diff_programs` gives it, and\n`graded`, as `_tolm.graded_diff` gives it. "
                "The interpreter lock is released while it runs.",
                diff),
    TOLM_METHOD(Plan, "layer_json($self, layer)",
                "One layer as a low-level program JSON of that layer alone. A layer index "
                "outside the plan\nraises ValueError.",
                layer_json),
};

} // namespace

PyObject *make_plan_type(PyObject *) {
  static std::vector<PyMethodDef> methods;
  methods.assign(std::begin(kMethods), std::end(kMethods));
  methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return PlanClass::create("tolm._native.Plan",
                           "A plan read once (G-code or low-level program JSON) and held "
                           "natively: for comparing and drawing\nlarge files without their "
                           "program JSON.",
                           methods.data(), {});
}

} // namespace tolm::py
