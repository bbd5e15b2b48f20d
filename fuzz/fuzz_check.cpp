// The check, tolm's main job, end to end: any bytes give a report (text, gzip or binary G-code)
// or what they are instead, and the report is written as JSON. Every analysis runs on the plan:
// the raster, travels over material, the estimator and the kinematic layer times, the
// travel-order pass and emit-and-parse.
//
// A plan whose layers could cover more cells (or span a larger grid) than a fuzzer draws in a
// moment is left out: the raster's own bound is the machine's memory, which an input of a few
// bytes reaches with one long, wide move.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "check/check.h"
#include "denote/occupancy.h"
#include "denote/work_bound.h"
#include "frontend/gcode/parser.h"
#include "source/source.h"
#include "json/writer.h"

namespace {

constexpr int64_t kResolutionUm = 200;
constexpr double kMostCells = 4e6;

bool drawable(std::string_view text, tolm::frontend::gcode::LayerCut cut) {
  namespace denote = tolm::denote;
  const tolm::frontend::gcode::ParseReport parsed = tolm::frontend::gcode::parse(text, {cut});
  double cells = 0;
  for (const tolm::ir::lo::Layer &layer : parsed.program.layers) {
    const std::vector<denote::PathRef> paths = denote::extrusion_paths(layer);
    cells += denote::capsule_cell_bound(paths, kResolutionUm);
    // A layer's raster may be a grid over the box around its capsules' windows.
    if (static_cast<double>(denote::path_windows(paths, kResolutionUm).box.area()) > kMostCells)
      return false;
    // Travels are drawn as zero-width capsules, clipped to the material's box.
    for (const tolm::ir::lo::Toolpath &toolpath : layer.toolpaths)
      if (tolm::ir::lo::is_travel(toolpath)) {
        const denote::PathRef travel{toolpath.path.points, 0};
        cells += denote::capsule_cell_bound(std::span(&travel, 1), kResolutionUm);
      }
  }
  return cells <= kMostCells;
}

bool finite_and_not_negative(double value) { return std::isfinite(value) && value >= 0.0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  namespace check = tolm::check;
  namespace source = tolm::source;
  const source::Limits limits{.max_text_bytes = uint64_t{16} << 20,
                              .max_block_bytes = uint32_t{16} << 20};
  auto loaded = source::from_bytes(std::span<const uint8_t>(data, size), limits);
  if (!loaded) {
    if (loaded.error().message.empty())
      std::abort();
    return 0;
  }
  // The last byte picks how layers are cut and whether the identities are asked for.
  const uint8_t choice = size == 0 ? 0 : data[size - 1];
  check::Options options;
  options.resolution_um = kResolutionUm;
  options.layer_cut = (choice & 1) != 0 ? tolm::frontend::gcode::LayerCut::Auto
                                        : tolm::frontend::gcode::LayerCut::Markers;
  options.identities = (choice & 2) != 0;
  if (!drawable(loaded->text.view(), options.layer_cut))
    return 0;

  const check::Report report = check::check_source(std::move(*loaded), options);
  // The travel-order pass only reorders and reverses paths: it keeps the material of any plan.
  // Emit-and-parse keeps the cells of every plan the parser reads (each of its extrusions moves),
  // but not always their multiplicity: two paths parted only by a travel out and back are
  // written as one.
  if (!report.rewrite.travel_order_keeps_occupancy || !report.rewrite.travel_order_keeps_deposit ||
      !report.rewrite.emit_and_parse_keeps_occupancy)
    std::abort();
  if (!finite_and_not_negative(report.rewrite.travel_before_um) ||
      !finite_and_not_negative(report.rewrite.travel_after_um) ||
      !finite_and_not_negative(report.estimate.total.total_s()))
    std::abort();
  for (double seconds : report.layer_seconds)
    if (!finite_and_not_negative(seconds))
      std::abort();
  if (report.deposit.over_deposited_cells > report.deposit.total_cells)
    std::abort();
  tolm::json::Writer writer;
  check::write_outcome(writer, check::Outcome{report});
  return 0;
}
