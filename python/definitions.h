// Definitions that the module functions and the `Program` methods bind where no core function
// fits as it is: fixed settings, several results in one tuple, a read prefix of their own. Each
// serves every door that offers it; the core's own functions are bound directly everywhere else.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "binding/convert.h"
#include "binding/errors.h"
#include "binding/readers.h"
#include "denote/occupancy.h"
#include "diff/graded.h"
#include "diff/iou.h"
#include "ir/hi.h"
#include "ir/lo.h"
#include "transform/action.h"
#include "transform/apply.h"
#include "voxel/rotation_bounds.h"
#include "voxel/voxel_set.h"
#include "json/writer.h"

namespace tolm::py {

inline const ValueError kLayerIndexOutOfRange{"layer index out of range"};

/// The low-level program as JSON text.
json::Text lo_json(const ir::lo::Program &program);
/// The high-level program as JSON text.
json::Text hi_json(const ir::hi::Program &program);

/// G-code of the plan with the standard emitter settings.
std::string emit_gcode(const ir::lo::Program &program);
/// G-code of the lowered high-level program.
std::string emit_hi_gcode(const ir::hi::Program &program);
/// G-code of the lowered demo square.
std::string demo_square_gcode(double side_mm, double z_mm);
/// Whether lowering the demo square keeps its material.
bool demo_self_lowering_sound(double side_mm, double z_mm, int64_t resolution_um);
/// The demo square (20 mm at Z 0.2 mm) as high-level JSON.
json::Text demo_square_json();
/// `(sound, travel_before_mm, travel_after_mm)` of the travel-order demo.
std::tuple<bool, double, double> demo_travel_order(int64_t resolution_um);

/// `(program_json, diagnostics_json)` of the parsed G-code.
std::tuple<json::Text, json::Text> parse_gcode(std::string_view gcode);

/// The IoU diff of two programs given as JSON, both read at once on the pool, a read error
/// naming its side (a's first).
std::expected<diff::GcodeDiff, ReadFailure>
diff_programs(std::string_view a_json, std::string_view b_json, int64_t resolution_um);

/// The graded diff of two programs with the distance method the core chooses.
diff::GradedDiff graded_diff(const ir::lo::Program &a, const ir::lo::Program &b,
                             int64_t resolution_um);
/// The same of two programs given as JSON, both read at once on the pool.
std::expected<diff::GradedDiff, ReadFailure>
graded_diff_of_texts(std::string_view a_json, std::string_view b_json, int64_t resolution_um);

/// `(inner_json, outer_json)` of the rotation bounds.
std::expected<std::tuple<std::string, std::string>, voxel::BeyondPrecision>
rotate_bounds(const voxel::VoxelSet &voxels, double radians, bool axis_x);

/// The occupancy JSON.
json::Text occupancy_json(const denote::Occupancy &occupancy);

/// `(rows, cols, min_i, min_j, bytes)` of one layer's dense raster.
std::expected<std::tuple<uint64_t, uint64_t, int64_t, int64_t, Bytes>, ValueError>
occupancy_grid(const ir::lo::Program &program, uint64_t layer, int64_t resolution_um);

/// `(rows, cols, flat_row_major)` of the feature matrix.
std::tuple<uint64_t, uint64_t, std::vector<double>> feature_matrix(const ir::lo::Program &program);

/// The feature-matrix column names, in order.
std::span<const std::string_view> feature_columns();

/// `(program_json, touched_layers)` after applying `action`.
std::expected<std::tuple<json::Text, std::vector<uint64_t>>, transform::TransformError>
apply_action(ir::lo::Program program, const transform::Action &action);

/// One flag per candidate: the candidates are read and verified without the interpreter lock.
std::expected<std::vector<bool>, ReadFailure>
verify_batch(JsonTexts<"invalid candidate program JSON; "> candidates,
             const ir::lo::Program &reference, int64_t resolution_um);

/// The default machine profile as JSON.
std::string default_machine_profile();

} // namespace tolm::py
