// The material diffs of two plans: two G-code texts (parted by the first NUL byte, else the two
// halves of the input) are parsed and compared. The diff that draws every layer once gives what
// the count diff and the graded diff give apart, and the two count the same differing cells.
//
// A plan whose layers could cover more cells (or span a larger grid) than a fuzzer draws in a
// moment is left out: the raster's own bound is the machine's memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "denote/occupancy.h"
#include "denote/work_bound.h"
#include "diff/graded.h"
#include "diff/iou.h"
#include "diff/material_diff.h"
#include "frontend/gcode/parser.h"
#include "json/writer.h"

namespace {

constexpr double kMostCells = 4e6;

bool drawable(const tolm::ir::lo::Program &program, int64_t resolution_um) {
  namespace denote = tolm::denote;
  double cells = 0;
  for (const tolm::ir::lo::Layer &layer : program.layers) {
    const std::vector<denote::PathRef> paths = denote::extrusion_paths(layer);
    cells += denote::capsule_cell_bound(paths, resolution_um);
    // The graded diff measures distances over the box around both plans' cells at a Z.
    if (static_cast<double>(denote::path_windows(paths, resolution_um).box.area()) > kMostCells)
      return false;
  }
  return cells <= kMostCells;
}

template <auto Write, class Record> std::string json_of(const Record &record) {
  tolm::json::Writer writer;
  Write(writer, record);
  return std::string(writer.take().view());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  namespace diff = tolm::diff;
  const std::string_view input(reinterpret_cast<const char *>(data), size);
  // The last byte picks the resolution.
  const int64_t resolution_um = size == 0 ? 200 : 100 * (1 + data[size - 1] % 4);
  const size_t cut = input.find('\0');
  const std::string_view a_text =
      cut == std::string_view::npos ? input.substr(0, size / 2) : input.substr(0, cut);
  const std::string_view b_text =
      cut == std::string_view::npos ? input.substr(size / 2) : input.substr(cut + 1);
  const auto layer_cut = tolm::frontend::gcode::LayerCut::Auto;
  const tolm::ir::lo::Program a = tolm::frontend::gcode::parse(a_text, {layer_cut}).program;
  const tolm::ir::lo::Program b = tolm::frontend::gcode::parse(b_text, {layer_cut}).program;
  if (!drawable(a, resolution_um) || !drawable(b, resolution_um))
    return 0;

  const diff::MaterialDiff both = diff::material_diff(a, b, resolution_um);
  const diff::GcodeDiff iou = diff::diff_programs(a, b, resolution_um);
  const diff::GradedDiff graded = diff::graded_diff_programs(a, b, resolution_um);
  if (json_of<diff::write_gcode_diff>(both.iou) != json_of<diff::write_gcode_diff>(iou) ||
      json_of<diff::write_graded_diff>(both.graded) != json_of<diff::write_graded_diff>(graded))
    std::abort();
  // Every cell in one plan alone is measured or, without a rectangle to measure it in, unmatched.
  if (graded.differing_cells + graded.unmatched_cells != iou.total_only_in_a + iou.total_only_in_b)
    std::abort();
  // The other way round, the plans trade places.
  const diff::GcodeDiff back = diff::diff_programs(b, a, resolution_um);
  if (back.total_only_in_a != iou.total_only_in_b || back.total_only_in_b != iou.total_only_in_a ||
      back.total_shared != iou.total_shared)
    std::abort();
  return 0;
}
