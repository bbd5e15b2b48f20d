// The modal machine of the G-code reader: reads a stretch of lines from an entry state into
// layers of toolpaths. The layer and the toolpath open at the stretch's start are kept apart
// from what the stretch opens itself, so that stretches read one after another, or side by side
// from guessed entry states, join into the plan of one reading of the whole text.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/gcode/diagnostics.h"
#include "frontend/gcode/entry_use.h"
#include "frontend/gcode/layer_cut.h"
#include "frontend/gcode/parser.h"
#include "frontend/gcode/roles.h"
#include "frontend/gcode/words.h"
#include "ir/lo.h"

namespace tolm::frontend::gcode {

/// What decides whether the next segment extends the open toolpath: its role (none for a
/// travel), width and width epoch; and how a travel kept clear of the material so far.
struct ToolpathHead {
  std::optional<ir::RegionKind> role;
  int64_t width_um = 0;
  uint64_t epoch = 0;
  TravelClearance clearance;
};

/// The state that carries from one line to the next.
struct ModalState {
  double unit_mm = 1.0;
  bool relative_xyz = false;
  bool absolute_e = true;
  double x_mm = 0.0, y_mm = 0.0, z_mm = 0.0;
  double e_mm = 0.0;
  RoleState roles;
  /// Incremented whenever a width comment changes the width.
  uint64_t width_epoch = 0;
  /// Z announced by a comment, used by the next layer that opens.
  std::optional<int64_t> pending_z_um;
  /// A layer marker was read since the open layer opened.
  bool layer_pending = false;
  bool layer_open = false;
  bool toolpath_open = false;
  ToolpathHead toolpath;
  ZLayers z_layers;
  /// The filament is pulled back: a move or G10 lowered E, and nothing pushed it forward since.
  bool retracted = false;
  /// Z of the last extrusion.
  double extruded_z_mm = 0.0;
  bool saw_marker = false;
  /// A layer was opened; the first one opened before any marker was read.
  bool layer_opened = false;
  bool first_layer_before_markers = false;
};

/// Reads stretches of text. After `enter` and `begin_stretch`, `read` takes the text line by line;
/// `finish_stretch` ends the stretch, whose results `guess_holds`, `exit_from` and `Plan` read.
class Machine {
public:
  /// `layer_cut` is `Markers` or `Z`.
  explicit Machine(LayerCut layer_cut) : layer_cut_(layer_cut) {}

  /// Takes `state` as the machine's state, with nothing read yet.
  void enter(const ModalState &state);
  /// Starts a stretch: what was read before is dropped, and the state now is the stretch's entry
  /// state (the true one, or a guess that `guess_holds` checks).
  void begin_stretch();
  /// Reads the lines of `text`, which starts at a line start. Every line ended by a line feed
  /// counts; the piece after the last line feed is a line only when `last` (the text's end).
  void read(std::string_view text, bool last);
  void finish_stretch();

  /// Whether the stretch, read from its entry state, reads the same from `entry`.
  bool guess_holds(const ModalState &entry) const;
  /// The state after the stretch when it is read from `entry` (for which `guess_holds`).
  ModalState exit_from(const ModalState &entry) const;

private:
  friend class PlanBuilder;

  void comment(std::string_view comment);
  void layer_marker(const LayerMarker &marker);
  void set_z(std::optional<double> z_mm);
  void words(const Words &words);

  struct Move;
  bool begin_move(const Words &words, Move &move);
  void end_move(const Words &words, const Move &move);
  void linear_move(const Words &words);
  void arc_move(const Words &words, bool clockwise);
  ir::RegionKind role_for_extrusion();
  int64_t width_for_extrusion(double de, double length_mm);

  void open_layer(const Move &move);
  void open_layer_by_z(const Move &move);
  void push_segment(std::optional<ir::RegionKind> role, int64_t width_um, double de, ir::Point from,
                    ir::Point to);
  void push_travel(ir::Point from, ir::Point to, const Move &move);
  void note_extrusion(double de);
  void note_extruded_z(const Move &move);
  void close_toolpath();
  void flush_layer();

  LayerCut layer_cut_;
  ModalState m_;
  EntryUse use_;
  ModalState guess_;
  uint64_t entry_width_epoch_ = 0;
  // E added in relative mode while E still held the entry value.
  std::vector<double> entry_e_adds_;
  // The Z of the last extrusion is the entry's Z, copied while Z still held it.
  bool extruded_z_is_entry_z_ = false;

  // The toolpath open at the stretch's start: extended by `points_` and `flow_` until closed.
  bool entry_toolpath_live_ = true;
  bool entry_toolpath_closed_ = false;
  std::vector<ir::Point> entry_points_;
  std::vector<double> entry_flow_;
  TravelClearance entry_clearance_;
  // The layer open at the stretch's start: toolpaths closed into it, and the highest Z that
  // extrusions cut by Z reached in it, until it is flushed.
  bool entry_layer_live_ = true;
  bool entry_layer_closed_ = false;
  std::vector<ir::lo::Toolpath> entry_layer_toolpaths_;
  int64_t entry_layer_z_um_ = 0;

  // Layers opened and finished in the stretch, then the open layer and toolpath.
  std::vector<ir::lo::Layer> layers_;
  int64_t layer_z_um_ = 0;
  std::vector<ir::lo::Toolpath> toolpaths_;
  std::vector<ir::Point> points_;
  double flow_e_ = 0.0;
  // One entry per travel toolpath closed in the stretch, in order.
  std::vector<TravelClearance> travel_clearances_;

  Diagnostics diagnostics_;
  std::array<uint64_t, 3> rotary_moves_without_e_{};
  // Skipped commands as (letter, code); written as text once at the end.
  std::set<std::pair<char, int64_t>> skipped_;
  // A position in mm and the same in microns: the end of the last move resolved.
  struct PositionUm {
    double x_mm = NAN, y_mm = NAN;
    ir::Point um;
  };
  PositionUm last_to_;
  // Reused across lines: the code text of lines with parentheses, and the points of one arc.
  std::string code_buffer_;
  std::vector<ir::Point> arc_points_;
};

/// Joins stretches read one after another into the plan of the whole text.
class PlanBuilder {
public:
  /// Appends the next stretch (its buffers are moved out).
  void append(Machine &stretch);
  /// The report, with the state after the last stretch.
  ParseReport finish(LayerCut layer_cut, const ModalState &last);

private:
  void close_toolpath();
  void flush_layer();

  std::vector<ir::lo::Layer> layers_;
  bool layer_open_ = false;
  int64_t layer_z_um_ = 0;
  std::vector<ir::lo::Toolpath> toolpaths_;
  bool toolpath_open_ = false;
  ToolpathHead toolpath_;
  std::vector<ir::Point> points_;
  double flow_e_ = 0.0;
  std::vector<TravelClearance> travel_clearances_;
  Diagnostics diagnostics_;
  std::array<uint64_t, 3> rotary_moves_without_e_{};
  std::set<std::pair<char, int64_t>> skipped_;
};

} // namespace tolm::frontend::gcode
