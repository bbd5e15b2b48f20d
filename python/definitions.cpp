#include "definitions.h"

#include <utility>

#include "backend/emit_settings.h"
#include "backend/gcode.h"
#include "binding/guard.h"
#include "feature/feature_matrix.h"
#include "frontend/gcode/parser.h"
#include "ir/json_io.h"
#include "kinematics/machine_profile.h"
#include "lower/demo_square.h"
#include "lower/lower.h"
#include "parallel/pool.h"
#include "pass/travel_demo.h"
#include "verify/batch.h"
#include "verify/checks.h"
#include "voxel/rotation_bounds.h"
#include "voxel/voxel_json.h"
#include "json/writer.h"

namespace tolm::py {

json::Text lo_json(const ir::lo::Program &program) { return ir::to_json(program); }
json::Text hi_json(const ir::hi::Program &program) { return ir::to_json(program); }

std::string emit_gcode(const ir::lo::Program &program) {
  return backend::to_gcode_with(program, backend::EmitSettings::standard());
}

std::string emit_hi_gcode(const ir::hi::Program &program) {
  return emit_gcode(lower::lower(program));
}

std::string demo_square_gcode(double side_mm, double z_mm) {
  return emit_hi_gcode(lower::demo_square(side_mm, z_mm));
}

bool demo_self_lowering_sound(double side_mm, double z_mm, int64_t resolution_um) {
  return verify::self_lowering_sound(lower::demo_square(side_mm, z_mm), resolution_um);
}

json::Text demo_square_json() { return hi_json(lower::demo_square(20.0, 0.2)); }

std::tuple<bool, double, double> demo_travel_order(int64_t resolution_um) {
  const pass::TravelDemo demo = pass::demo_travel_order(resolution_um);
  return {demo.sound, demo.travel_before_mm, demo.travel_after_mm};
}

std::tuple<json::Text, json::Text> parse_gcode(std::string_view gcode) {
  frontend::gcode::ParseReport report = frontend::gcode::parse(gcode);
  // The records are freed while they are written: they are not needed while the strings are made.
  json::Text program_json = ir::to_json(std::move(report.program));
  json::Writer writer;
  frontend::gcode::write_diagnostics(writer, report.diagnostics);
  return {std::move(program_json), writer.take()};
}

std::expected<diff::GcodeDiff, ReadFailure>
diff_programs(std::string_view a_json, std::string_view b_json, int64_t resolution_um) {
  static constexpr std::string_view kPrefixes[] = {"invalid low-level program JSON (a): ",
                                                   "invalid low-level program JSON (b): "};
  // Reading a large plan takes about as long as the diff, so both are read at once.
  auto read = parallel::map(
      2, [&](size_t index) { return ir::read_lo_program(index == 0 ? a_json : b_json); });
  for (size_t index : {0, 1})
    if (!read[index])
      return std::unexpected(ReadFailure{kPrefixes[index], std::move(read[index].error())});
  return diff::diff_programs(*read[0], *read[1], resolution_um);
}

diff::GradedDiff graded_diff(const ir::lo::Program &a, const ir::lo::Program &b,
                             int64_t resolution_um) {
  return diff::graded_diff_programs(a, b, resolution_um);
}

std::expected<diff::GradedDiff, ReadFailure>
graded_diff_of_texts(std::string_view a_json, std::string_view b_json, int64_t resolution_um) {
  auto diff = diff::graded_diff_texts(a_json, b_json, resolution_um);
  if (!diff)
    return std::unexpected(
        ReadFailure{JsonReader<ir::lo::Program>::prefix, std::move(diff.error())});
  return std::move(*diff);
}

std::expected<std::tuple<std::string, std::string>, voxel::BeyondPrecision>
rotate_bounds(const voxel::VoxelSet &voxels, double radians, bool axis_x) {
  const auto bounds = voxel::rotate_bounds(voxels, radians, axis_x);
  if (!bounds)
    return std::unexpected(bounds.error());
  return std::tuple{voxel::to_json(bounds->inner), voxel::to_json(bounds->outer)};
}

json::Text occupancy_json(const denote::Occupancy &occupancy) {
  size_t cells = 0;
  for (const denote::LayerOccupancy &layer : occupancy.layers)
    cells += layer.cells.size();
  // Each cell spans four lines of indented text.
  json::Writer writer(128 + occupancy.layers.size() * 96 + cells * 72);
  denote::write_occupancy(writer, occupancy);
  return writer.take();
}

std::expected<std::tuple<uint64_t, uint64_t, int64_t, int64_t, Bytes>, ValueError>
occupancy_grid(const ir::lo::Program &program, uint64_t layer, int64_t resolution_um) {
  if (layer >= program.layers.size())
    return std::unexpected(kLayerIndexOutOfRange);
  // Layers are rasterized independently, so the requested layer alone gives the same matrix as
  // rasterizing the whole plan.
  denote::DenseLayer dense =
      denote::to_dense(denote::occupancy_of_layer(program.layers[layer], resolution_um));
  return std::tuple{dense.rows, dense.cols, dense.min_i, dense.min_j,
                    Bytes{std::move(dense.bytes)}};
}

std::tuple<uint64_t, uint64_t, std::vector<double>> feature_matrix(const ir::lo::Program &program) {
  feature::FeatureMatrix matrix = feature::toolpath_feature_matrix(program);
  return {matrix.rows, feature::kFeatureColumns, std::move(matrix.values)};
}

std::span<const std::string_view> feature_columns() { return feature::kFeatureColumnNames; }

std::expected<std::tuple<json::Text, std::vector<uint64_t>>, transform::TransformError>
apply_action(ir::lo::Program program, const transform::Action &action) {
  auto touched = transform::apply(action, program);
  if (!touched)
    return std::unexpected(touched.error());
  return std::tuple{ir::to_json(program), std::move(*touched)};
}

std::expected<std::vector<bool>, ReadFailure>
verify_batch(JsonTexts<"invalid candidate program JSON; "> candidates,
             const ir::lo::Program &reference, int64_t resolution_um) {
  const ReleasedLock released;
  auto programs = verify::read_candidates(candidates.texts);
  if (!programs)
    return std::unexpected(candidates.failure(std::move(programs.error())));
  return verify::verify_batch(*programs, reference, resolution_um);
}

std::string default_machine_profile() {
  return kinematics::machine_profile_json(kinematics::default_profile());
}

} // namespace tolm::py
