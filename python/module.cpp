// The module frame of `_tolm`: its table, in the published order. Each row is one module
// function (its text signature, its documentation, the definition it binds and the options of
// the binding) or the `Program` class.
#include "analyze/deposit_stats.h"
#include "analyze/program_stats.h"
#include "analyze/travel_collisions.h"
#include "analyze/volume_stats.h"
#include "binding/function.h"
#include "binding/module_frame.h"
#include "binding/python.h"
#include "definitions.h"
#include "denote/fingerprint.h"
#include "diff/gcode_diff.h"
#include "diff/graded.h"
#include "diff/iou.h"
#include "feature/travel_graph.h"
#include "flow/flow.h"
#include "handle.h"
#include "hash/canonical.h"
#include "kinematics/print_time.h"
#include "lower/lower.h"
#include "printability/printability.h"
#include "schema/versioned.h"
#include "transform/action_json.h"
#include "transform/legal_actions.h"
#include "util/hex.h"
#include "verify/checks.h"
#include "verify/suite.h"
#include "voxel/quarter_turn.h"
#include "voxel/rotate_z.h"
#include "voxel/rotation_bounds.h"
#include "voxel/voxel_json.h"
#include "voxel/voxelize.h"

namespace tolm::py {
namespace {

ModuleEntry kTable[] = {
    TOLM_FUNCTION("program_to_gcode(hi_program_json)",
                  "Lower a HIGH-LEVEL program (JSON with regions/fills, e.g. from "
                  "`demo_square_json`) and emit G-code.",
                  emit_hi_gcode, without_lock),
    TOLM_FUNCTION("lower_to_json(hi_program_json)",
                  "Lower a HIGH-LEVEL program (JSON) to the low-level move plan, returned as JSON. "
                  "This is the bridge:\n"
                  "its output is the LOW-LEVEL JSON the analysis/verify functions consume.",
                  lower::lower, then<lo_json>, without_lock),
    TOLM_FUNCTION("check_self_lowering_sound(hi_program_json, resolution_um=200)",
                  "Does lowering the given HIGH-LEVEL program (JSON) preserve the deposited "
                  "material at this\nresolution (microns)?",
                  verify::self_lowering_sound, without_lock),
    TOLM_FUNCTION("demo_square_json()",
                  "The demo square serialized to JSON — a template for building programs.",
                  demo_square_json),
    TOLM_FUNCTION("parse_gcode(gcode)",
                  "Parse slicer G-code into the IR. Returns `(program_json, diagnostics_json)`. "
                  "Never raises on\n"
                  "malformed G-code; it degrades and reports via diagnostics.",
                  parse_gcode, without_lock),
    TOLM_FUNCTION("verify_gcode(gcode, resolution_um=200)",
                  "Verify slicer G-code end to end: parse it, then check that a Tolm pass "
                  "preserves the deposited\n"
                  "material and that the geometry is translation-invariant. Returns a JSON report.",
                  verify::verify_gcode, json_of<verify::write_gcode_verification>, without_lock),
    TOLM_FUNCTION("verify_roundtrip(lo_program_json, resolution_um=200)",
                  "Emit an (optimized) low-level move plan (JSON, as returned by `lower_to_json`) "
                  "to G-code, re-parse\n"
                  "it, and check the deposited material is preserved. The lo->G-code emitter is "
                  "outside the verified\n"
                  "boundary, so run this before trusting emitted G-code (e.g. an RL agent's "
                  "output). Returns a JSON\n"
                  "report with `occupancy_preserved` / `deposit_preserved`.",
                  verify::verify_roundtrip, json_of<verify::write_round_trip>, without_lock),
    TOLM_FUNCTION("diff_gcode(a, b, resolution_um=200)",
                  "Compare two G-code files by the material they deposit (matched by layer "
                  "height). Returns a JSON\n"
                  "report (per-layer differences, totals, identical flag).",
                  diff::diff_gcode, json_of<diff::write_gcode_diff>, without_lock),
    TOLM_FUNCTION("diff_programs(a_json, b_json, resolution_um=200)",
                  "Compare two low-level programs (JSON, as from `lower_to_json`) by the material "
                  "they deposit.\n"
                  "Returns a JSON report including a scalar `iou` similarity (1.0 identical, 0.0 "
                  "disjoint, null if\n"
                  "both empty) and a per-layer breakdown. General-purpose: regression tests, "
                  "optimizer/agent scoring,\n"
                  "or comparing any two move plans without going through G-code text.",
                  diff_programs, json_of<diff::write_gcode_diff>, without_lock),
    TOLM_FUNCTION("graded_diff(a_json, b_json, resolution_um=200)",
                  "Graded (distance-based) difference of two LOW-LEVEL programs (JSON): for each "
                  "cell one deposits\n"
                  "and the other does not, the Euclidean distance (microns) to the nearest cell of "
                  "the other, as\n"
                  "mean/p95/max per layer and overall. Unlike IoU it stays informative when the "
                  "two are disjoint (a\n"
                  "near miss scores small) \u2014 a smooth reward signal and the basis for "
                  "rotation-aware comparison.",
                  graded_diff_of_texts, json_of<diff::write_graded_diff>, without_lock),
    TOLM_FUNCTION("graded_diff_gcode(a, b, resolution_um=200)",
                  "Graded (distance-based) difference of two G-code files. See `graded_diff`.",
                  diff::graded_diff_gcode, json_of<diff::write_graded_diff>, without_lock),
    TOLM_FUNCTION("rotate_z(lo_program_json, radians)",
                  "Rotate a LOW-LEVEL program (JSON) about the origin by `radians` (CCW) in the XY "
                  "plane, returned as\n"
                  "JSON. Combine with `graded_diff` to compare two prints up to a known Z-rotation "
                  "(graded distance\n"
                  "absorbs the sub-cell rounding) — e.g. rotation-augmented RL.",
                  voxel::rotate_z, then<lo_json>, without_lock),
    TOLM_FUNCTION("voxelize(lo_program_json, resolution_um=200, layer_height_um=None)",
                  "Lift a LOW-LEVEL program (JSON) to 3D voxels on a uniform `resolution_um` grid, "
                  "returned as JSON\n"
                  "(`[[i, j, k], ...]`). Each layer's cells are extruded over the Z range they "
                  "deposit; layer height\n"
                  "is derived from consecutive Z unless `layer_height_um` is given. The input to "
                  "the rotation API.",
                  voxel::voxelize, then<voxel::to_json>, without_lock),
    TOLM_FUNCTION("rot_x90(voxels_json)",
                  "Exact 90° rotation (CCW about +X) of a voxel set (JSON, as from `voxelize`). "
                  "Integer index map,\n"
                  "lossless. See also `rot_y90`, `rot_z90`.",
                  voxel::rot_x90, then<voxel::to_json>, without_lock),
    TOLM_FUNCTION("rot_y90(voxels_json)",
                  "Exact 90° rotation (CCW about +Y) of a voxel set (JSON). Integer index map, "
                  "lossless.",
                  voxel::rot_y90, then<voxel::to_json>, without_lock),
    TOLM_FUNCTION("rot_z90(voxels_json)",
                  "Exact 90° rotation (CCW about +Z) of a voxel set (JSON). Integer index map, "
                  "lossless — and\n"
                  "denotation-equivariant at even resolutions within ±4e15 µm, except at cell "
                  "centres on a capsule edge.",
                  voxel::rot_z90, then<voxel::to_json>, without_lock),
    TOLM_FUNCTION("rotate_bounds(voxels_json, radians, axis_x=True)",
                  "Sound (inner, outer) voxel-set bounds for rotating `voxels` (JSON) by `radians` "
                  "about X\n"
                  "(`axis_x=True`) or Y. Returns `(inner_json, outer_json)`: `inner` is definitely "
                  "covered, `outer`\n"
                  "possibly covered, with `inner ⊆ true rotation ⊆ outer`. Arbitrary angles don't "
                  "align to the grid,\n"
                  "so these bracket the answer point-sampling can't bound.",
                  rotate_bounds, without_lock),
    TOLM_FUNCTION("compare_rotated(a_voxels_json, b_voxels_json, radians, axis_x=True)",
                  "Sound verdict comparing voxel set `b` against `a` rotated by `radians` about X "
                  "(`axis_x=True`) or\n"
                  "Y. Returns `\"SameWithinGrid\"` (indistinguishable at this grid) or "
                  "`\"DefinitelyDiffer\"` (differ by\n"
                  "more than the grid can absorb). Both arguments are voxel-set JSON (from "
                  "`voxelize`).",
                  voxel::compare_rotated, then<voxel::verdict_name>, without_lock),
    TOLM_FUNCTION("occupancy(program_json, resolution_um=200)",
                  "The deposited-material occupancy of a low-level program (JSON) at a resolution: "
                  "per-layer occupied\n"
                  "cells (`[[x, y], ...]`). Useful as a spatial observation/feature, for custom "
                  "metrics, or drawing.",
                  denote::denote_lo, then<occupancy_json>, without_lock),
    TOLM_FUNCTION("program_stats(program_json)",
                  "Size and efficiency stats for a program (JSON): layer and toolpath counts and "
                  "total travel\n"
                  "distance (an efficiency / print-time proxy).",
                  analyze::program_stats, json_of<analyze::write_program_stats>, without_lock),
    TOLM_FUNCTION("deposit_stats(program_json, resolution_um=200)",
                  "Over-deposition stats for a program (JSON) at a resolution: over-deposited cell "
                  "count, graded\n"
                  "redeposition magnitude, and max multiplicity. Counts paths per cell, not "
                  "filament volume.",
                  analyze::deposit_stats, json_of<analyze::write_deposit_stats>, without_lock),
    TOLM_FUNCTION("travel_collisions(program_json, resolution_um=200)",
                  "Heuristic, report-only travel-vs-material check for a program (JSON): deposited "
                  "cells each layer's\n"
                  "travels pass through, a nozzle-drag / stringing proxy. Not exact collision "
                  "detection.",
                  analyze::travel_collisions, json_of<analyze::write_travel_collisions>,
                  without_lock),
    TOLM_FUNCTION(
        "volume_stats(program_json, resolution_um=200, layer_height_um=None)",
        "Deposited melt volume (mm³) of a program (JSON): total and per-layer. Moves with "
        "bead width, so it\n"
        "surfaces over-/under-extrusion that coverage and path-count miss (geometry "
        "only, not commanded\n"
        "flow). Layer height is derived from consecutive Z unless `layer_height_um` is "
        "given.",
        analyze::volume_stats, json_of<analyze::write_volume_stats>, without_lock),
    TOLM_FUNCTION("denote_flow(program_json, resolution_um=200)",
                  "Per-cell commanded flow (mm of E) of a program (JSON), at a resolution — the "
                  "flow analogue of the\n"
                  "occupancy denotation. Empty when no toolpath specifies E. Serialized as `[[x, "
                  "y, e], ...]` per layer.",
                  flow::denote_lo_flow, json_of<flow::write_flow>, without_lock),
    TOLM_FUNCTION("flow_stats(program_json)",
                  "Commanded-flow (E) stats for a program (JSON): total, per-layer, and how many "
                  "extruding toolpaths\n"
                  "actually specify flow.",
                  flow::flow_stats, json_of<flow::write_flow_stats>, without_lock),
    TOLM_FUNCTION("e_conserved(a_json, b_json, tolerance_mm=1e-06)",
                  "Whether two programs (JSON) conserve commanded E within `tolerance_mm` (total "
                  "and per layer).",
                  flow::e_conserved_report, member<&flow::FlowConservation::conserved>,
                  without_lock),
    TOLM_FUNCTION("legal_actions(program_json)",
                  "The enumerated legal actions over a program (JSON), returned as a JSON list. "
                  "Feed one back to\n`apply_action` (or a `Program` handle) to edit.",
                  transform::legal_actions, json_of<transform::write_actions>, without_lock),
    TOLM_FUNCTION("apply_action(program_json, action_json)",
                  "Apply an action (JSON) to a program (JSON), returning `(new_program_json, "
                  "touched_layers)`. Raises\non an invalid/inapplicable action.",
                  apply_action, without_lock),
    // The profile is read before the program.
    TOLM_FUNCTION("print_time(program_json, profile_json=None)",
                  "Kinematics-aware print-time report (JSON) for a program (JSON) under a machine "
                  "profile (JSON, or\n"
                  "`None` for a default desktop printer).",
                  kinematics::print_time, json_of<kinematics::write_print_time>, reads<1, 0>,
                  without_lock),
    // The resolution is converted before the profile, and the profile read before the program.
    TOLM_FUNCTION("is_printable(program_json, profile_json=None, resolution_um=200)",
                  "Printability verdict (JSON) for a program (JSON) against a machine profile "
                  "(JSON or `None`).",
                  printability::is_printable, json_of<printability::write_printability>,
                  converts<0, 2, 1>, reads<1, 0, 2>, without_lock),
    TOLM_FUNCTION("default_machine_profile()",
                  "The default machine profile as JSON — a template to edit.",
                  default_machine_profile),
    TOLM_FUNCTION("preserves_within(a_json, b_json, epsilon_um, resolution_um=200)",
                  "Whether two programs (JSON) deposit the same material within `epsilon_um` "
                  "(worst nearest-miss).",
                  verify::preserves_within, without_lock),
    TOLM_FUNCTION("verify_batch(candidates_json, reference_json, resolution_um=200)",
                  "Verify a batch of candidate programs (list of JSON) against a reference (JSON) "
                  "by deposited\n"
                  "material, in parallel with the GIL released. Returns one bool per candidate.",
                  verify_batch),
    TOLM_FUNCTION("canonical_hash(program_json)",
                  "Stable 32-hex-char content hash of a program (JSON): dedup, cache keys, \"same "
                  "program\" claims.",
                  hash::canonical_hash_u128, then<hex32>, without_lock),
    TOLM_FUNCTION("material_fingerprint(program_json, resolution_um=200)",
                  "128-bit material fingerprint (32-hex) of a program (JSON) at a resolution — a "
                  "fast \"same deposited\nmaterial\" identity. Equal fingerprints mean equal "
                  "occupancy up to collision. For repeated checks\nunder edits, a `Program` "
                  "handle's `fingerprint()` maintains this incrementally (only changed "
                  "layers\nre-hashed), turning a per-step preservation verdict from ~100 ms into "
                  "microseconds.",
                  denote::material_fingerprint, then<hex32>, without_lock),
    TOLM_FUNCTION("feature_matrix(program_json)",
                  "The per-toolpath feature matrix of a program (JSON): `(rows, cols, "
                  "flat_row_major)`. Reshape to\n"
                  "`(rows, cols)`; column names are `feature_columns()`.",
                  feature_matrix, without_lock),
    TOLM_FUNCTION("occupancy_grid(program_json, layer, resolution_um=200)",
                  "Dense 0/1 occupancy raster for one layer of a program (JSON): `(rows, cols, "
                  "min_i, min_j, bytes)`.",
                  occupancy_grid, without_lock),
    TOLM_FUNCTION("travel_graph(program_json)",
                  "The travel graph (JSON) of a program (JSON): toolpath centroids as nodes, "
                  "within-layer hops as\n"
                  "weighted edges.",
                  feature::travel_graph, json_of<feature::write_travel_graph>, without_lock),
    TOLM_FUNCTION("feature_columns()",
                  "The feature-matrix column names, in order (module-level helper).",
                  feature_columns),
    TOLM_FUNCTION("export_versioned(lo_program_json)",
                  "Serialize a program (JSON) into a versioned, persistable artifact (adds a "
                  "schema-version tag).",
                  schema::export_lo, without_lock),
    TOLM_FUNCTION("import_versioned(versioned_json)",
                  "Load a versioned artifact (from `export_versioned`) back to a program (JSON), "
                  "failing loudly on a\n"
                  "schema-version or kind mismatch.",
                  schema::import_lo, then<lo_json>, without_lock),
    TOLM_CLASS("Program", make_program_type),
    TOLM_FUNCTION("demo_square_gcode(side_mm=20.0, z_mm=0.2)", "G-code for a demo square.",
                  demo_square_gcode, without_lock),
    TOLM_FUNCTION("demo_self_lowering_sound(side_mm=20.0, z_mm=0.2, resolution_um=200)",
                  "Is the demo square's lowering denotation-preserving at this resolution?",
                  demo_self_lowering_sound, without_lock),
    TOLM_FUNCTION("demo_travel_order(resolution_um=200)",
                  "Demonstrate the travel-order pass: `(sound, travel_before_mm, "
                  "travel_after_mm)`.",
                  demo_travel_order, without_lock),
    TOLM_FUNCTION("version()", "The version of the core library.",
                  [] { return std::string_view(TOLM_VERSION); }),
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_tolm",
    "",
    // Not -1: a second interpreter then calls the init function again instead of copying
    // this module's dict, and is refused there.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace
} // namespace tolm::py

PyMODINIT_FUNC PyInit__tolm(void) {
  return tolm::py::init_module(tolm::py::g_module_def, tolm::py::kTable);
}
