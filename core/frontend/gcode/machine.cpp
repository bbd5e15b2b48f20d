/*
 * Reads stretches of G-code text into layers of toolpaths while tracking modal state, and joins
 * stretches into one plan. `read` splits text into lines; comments update roles, layer markers, Z
 * and width, and G/M words go to `words`, which either changes modal flags or resolves a move
 * through `begin_move`. A move then becomes travel or extrusion segments via `push_segment`, which
 * extends the open toolpath or closes it into the open layer. Every read and write of a state
 * field is recorded in `use_`, so `guess_holds` can check a guessed entry state and `exit_from`
 * can rebuild the exit state from the true entry. The layer and toolpath open at a stretch's start
 * are handed over through the `entry_*` fields, which `PlanBuilder::append` merges into its own
 * open layer and toolpath before taking over the stretch's own layers.
 */
#include "frontend/gcode/machine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "frontend/gcode/arcs.h"
#include "frontend/gcode/dialects.h"
#include "util/numeric.h"

namespace tolm::frontend::gcode {
namespace {

using ir::Point;

/// Extrusion below this (mm of E) is no extrusion.
constexpr double kMinExtrusion = 0.000001;
// G20 makes this the factor applied to every X, Y, Z, E, I, J and R word, so the state always
// holds millimetres.
constexpr double kMmPerInch = 25.4;
/// The Z of a layer that no extrusion cut by Z has reached yet.
constexpr int64_t kNoLayerZ = kInt64Min;

// The axes G92 sets: a parameter, the position it sets and the fields that then hold new values.
struct G92Axis {
  Param param;
  // A pointer to member, so that the one G92 loop in `words` can write any of the four positions.
  double ModalState::*axis;
  // The use bits recorded as written; Z also sets kZFiniteField because whether Z is finite is
  // tracked apart from its value.
  uint32_t fields;
};
constexpr G92Axis kG92Axes[] = {
    {kE, &ModalState::e_mm, kEField},
    {kX, &ModalState::x_mm, kXField},
    {kY, &ModalState::y_mm, kYField},
    {kZ, &ModalState::z_mm, kZField | kZFiniteField},
};

// Unlike ==, two NaNs compare equal here, so a NaN held in both the guess and the entry does not
// make `guess_holds` fail.
bool same_double(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_role(const RoleState &a, const RoleState &b) {
  // The tag must match too: the same role with another tag counts as a different role state.
  return a.role == b.role && a.role_tag == b.role_tag;
}

// Whether the open toolpaths of two states take the same segments.
bool same_toolpath(const ModalState &a, const ModalState &b) {
  // Only the head is compared, never the points: these three checks are exactly what
  // `push_segment` tests before extending an open toolpath.
  if (a.toolpath_open != b.toolpath_open)
    return false;
  if (!a.toolpath_open)
    return true;
  if (a.toolpath.role != b.toolpath.role)
    return false;
  // A travel extends any open travel, because `push_segment` gives every travel width 0 and epoch
  // 0.
  if (!a.toolpath.role)
    return true;
  // Epochs only ever grow, so only whether the toolpath's is the current one matters.
  return a.toolpath.width_um == b.toolpath.width_um &&
         (a.toolpath.epoch == a.width_epoch) == (b.toolpath.epoch == b.width_epoch);
}

// Closes a toolpath into its layer's list, noting how a travel kept clear of the material and
// counting it (every toolpath closed this way ends up in the plan). The points are copied into a
// vector of their exact size: `points` keeps its room for the next toolpath, so a toolpath costs
// one allocation, and the plan holds no spare capacity.
void close_into(const ToolpathHead &head, std::vector<Point> &points, double flow_e,
                std::vector<ir::lo::Toolpath> &toolpaths,
                std::vector<TravelClearance> &travel_clearances, Diagnostics &diagnostics) {
  // Pre-increments whichever counter the ternary picks.
  ++(head.role ? diagnostics.extruding_toolpaths : diagnostics.travel_toolpaths);
  ir::lo::Toolpath &closed = toolpaths.emplace_back();
  closed.path.points.assign(points.begin(), points.end());
  points.clear();
  if (head.role) {
    closed.kind = ir::lo::Extrude{*head.role};
    closed.width_um = head.width_um;
    closed.flow_e = flow_e;
  } else {
    // One clearance per travel toolpath, in closing order, so the n-th entry belongs to the n-th
    // travel closed.
    travel_clearances.push_back(head.clearance);
  }
}

// Appends a layer's toolpaths as a finished layer, moved into a list of their exact size that
// `toolpaths` keeps its room; a layer without toolpaths is dropped.
void flush_into(int64_t z_um, std::vector<ir::lo::Toolpath> &toolpaths,
                std::vector<ir::lo::Layer> &layers) {
  // Even when the layer is dropped, `toolpaths` is cleared below, so the next layer starts empty.
  if (!toolpaths.empty()) {
    ir::lo::Layer &layer = layers.emplace_back();
    layer.z_um = z_um;
    layer.toolpaths.assign(std::make_move_iterator(toolpaths.begin()),
                           std::make_move_iterator(toolpaths.end()));
  }
  toolpaths.clear();
}

// Sums the per-stretch counters; `layers` and `skipped_codes` are not summed here because `finish`
// fills them from the joined plan.
void merge_diagnostics(Diagnostics &into, Diagnostics &&from) {
  into.lines += from.lines;
  into.extruding_toolpaths += from.extruding_toolpaths;
  into.travel_toolpaths += from.travel_toolpaths;
  into.fallback_role_moves += from.fallback_role_moves;
  into.estimated_width_moves += from.estimated_width_moves;
  into.zero_length_extrudes += from.zero_length_extrudes;
  into.arcs_flattened += from.arcs_flattened;
  into.skipped_g91_moves += from.skipped_g91_moves;
  into.overflow_skips += from.overflow_skips;
  into.unknown_roles.merge(from.unknown_roles);
}

} // namespace

/// A move resolved up to its extrusion amount.
struct Machine::Move {
  // Target position in mm after unit scaling; a missing X, Y or Z is the current value.
  double x_mm, y_mm, z_mm;
  // Whether the line gave Z; if not, Z is the pre-move value, which may still be the entry's.
  bool z_given;
  // Start and end in microns; `from` is the previous move's end when the position was unchanged
  // since.
  Point from, to;
  // E change in mm: the difference in absolute E mode, the word itself in relative mode, 0 without
  // an E word.
  double de;
};

// Since `begin_stretch` copies `m_` into `guess_`, the given state becomes the state against which
// `guess_holds` compares.
void Machine::enter(const ModalState &state) {
  m_ = state;
  begin_stretch();
}

void Machine::begin_stretch() {
  guess_ = m_;
  // The open travel's clearance so far is its holder's; the stretch notes how it goes on.
  m_.toolpath.clearance = {true, true};
  entry_clearance_ = {true, true};
  extruded_z_is_entry_z_ = false;
  travel_clearances_.clear();
  // Restarts the record of which fields the stretch reads before writing, which `guess_holds` and
  // `exit_from` depend on.
  use_.start();
  entry_width_epoch_ = m_.width_epoch;
  entry_e_adds_.clear();
  entry_toolpath_live_ = true;
  entry_toolpath_closed_ = false;
  entry_points_.clear();
  entry_flow_.clear();
  entry_layer_live_ = true;
  entry_layer_closed_ = false;
  entry_layer_toolpaths_.clear();
  // Stays at the minimum unless Z-cut extrusions raise it, so the `std::max` in
  // `PlanBuilder::append` keeps the holder's Z when the stretch reached none.
  entry_layer_z_um_ = kNoLayerZ;
  layers_.clear();
  // Starting at the minimum lets the `std::max` in `open_layer_by_z` track the highest Z the entry
  // layer reaches.
  layer_z_um_ = kNoLayerZ;
  toolpaths_.clear();
  points_.clear();
  flow_e_ = 0.0;
  diagnostics_ = {};
  rotary_moves_without_e_ = {};
  skipped_.clear();
}

// Diagnostics, comments and words accumulate in `m_` and the stretch buffers; nothing is emitted
// until `finish_stretch` and `PlanBuilder::append`.
void Machine::read(std::string_view text, bool last) {
  read_lines(text, last, code_buffer_, [this, text](const LineParts &parts) {
    // Every line counts, including blank and comment-only lines.
    ++diagnostics_.lines;
    if (!parts.comment.empty())
      comment(parts.comment);
    // Trimming the code text is not needed: whitespace never starts or ends a word.
    if (parts.code.empty())
      return;
    const std::string_view code =
        parts.without_checksum ? parts.code : without_checksum(parts.code);
    words(scan_words_cut_from(code, text, code_buffer_));
  });
}

// Must run before `PlanBuilder::append`: when the entry toolpath or layer was never closed, all
// that the stretch pushed into `points_` or `toolpaths_` extends it, so those buffers are moved to
// the `entry_*` fields.
void Machine::finish_stretch() {
  if (entry_toolpath_live_) {
    entry_points_ = std::move(points_);
    entry_clearance_ = m_.toolpath.clearance;
  }
  if (entry_layer_live_) {
    entry_layer_toolpaths_ = std::move(toolpaths_);
    entry_layer_z_um_ = layer_z_um_;
  }
}

bool Machine::guess_holds(const ModalState &entry) const {
  // Only fields read while still holding the entry value are set here; none at all means the
  // stretch reads the same from any entry.
  const uint32_t used = use_.used();
  if (used == 0)
    return true;
  const ModalState &g = guess_;
  const RoleState &gr = g.roles, &er = entry.roles;
  // A field disagrees only if the stretch used it and its value differs, so fields that were
  // written before being read never block the guess.
  auto differs = [&](uint32_t field, bool same) { return (used & field) && !same; };
  return !(differs(kUnitField, same_double(g.unit_mm, entry.unit_mm)) ||
           differs(kRelativeXyzField, g.relative_xyz == entry.relative_xyz) ||
           differs(kAbsoluteEField, g.absolute_e == entry.absolute_e) ||
           differs(kVolumetricField, gr.volumetric_e == er.volumetric_e) ||
           differs(kFilamentAreaField, same_double(gr.filament_area_mm2, er.filament_area_mm2)) ||
           differs(kLayerHeightField, gr.layer_height_mm == er.layer_height_mm) ||
           differs(kWidthField, gr.width_um == er.width_um) ||
           differs(kRoleField, same_role(gr, er)) ||
           differs(kXField, same_double(g.x_mm, entry.x_mm)) ||
           differs(kYField, same_double(g.y_mm, entry.y_mm)) ||
           differs(kZField, same_double(g.z_mm, entry.z_mm)) ||
           differs(kZFiniteField, std::isfinite(g.z_mm) == std::isfinite(entry.z_mm)) ||
           differs(kEField, same_double(g.e_mm, entry.e_mm)) ||
           differs(kPendingZField, g.pending_z_um == entry.pending_z_um) ||
           differs(kLayerPendingField, g.layer_pending == entry.layer_pending) ||
           differs(kLayerOpenField, g.layer_open == entry.layer_open) ||
           differs(kToolpathField, same_toolpath(g, entry)) ||
           differs(kRetractedField, g.retracted == entry.retracted) ||
           differs(kExtrudedZField, same_double(g.extruded_z_mm, entry.extruded_z_mm)) ||
           differs(kSawMarkerField, g.saw_marker == entry.saw_marker) ||
           differs(kLayerOpenedField, g.layer_opened == entry.layer_opened) ||
           !g.z_layers.agrees(entry.z_layers, used));
}

// Starts from the state reached at the end and, for each field the stretch never wrote, puts back
// the entry's value, because the stretch left such fields untouched.
ModalState Machine::exit_from(const ModalState &entry) const {
  const uint32_t unset = use_.unset();
  ModalState out = m_;
  auto take = [&](uint32_t field, auto member) {
    if (unset & field)
      out.*member = entry.*member;
  };
  take(kUnitField, &ModalState::unit_mm);
  take(kRelativeXyzField, &ModalState::relative_xyz);
  take(kAbsoluteEField, &ModalState::absolute_e);
  take(kXField, &ModalState::x_mm);
  take(kYField, &ModalState::y_mm);
  take(kZField, &ModalState::z_mm);
  take(kPendingZField, &ModalState::pending_z_um);
  take(kLayerPendingField, &ModalState::layer_pending);
  take(kLayerOpenField, &ModalState::layer_open);
  take(kRetractedField, &ModalState::retracted);
  take(kExtrudedZField, &ModalState::extruded_z_mm);
  if (extruded_z_is_entry_z_)
    out.extruded_z_mm = entry.z_mm;
  take(kSawMarkerField, &ModalState::saw_marker);
  take(kLayerOpenedField, &ModalState::layer_opened);
  take(kFirstLayerBeforeMarkersField, &ModalState::first_layer_before_markers);
  // E never set absolutely: the true entry E plus each relative addition replayed. Example:
  // additions 0.5 and 0.25 from entry E 10 give 10.75.
  if (unset & kEField) {
    out.e_mm = entry.e_mm;
    for (double e : entry_e_adds_)
      out.e_mm += e;
  }
  if (unset & kVolumetricField)
    out.roles.volumetric_e = entry.roles.volumetric_e;
  if (unset & kFilamentAreaField)
    out.roles.filament_area_mm2 = entry.roles.filament_area_mm2;
  if (unset & kLayerHeightField)
    out.roles.layer_height_mm = entry.roles.layer_height_mm;
  if (unset & kWidthField)
    out.roles.width_um = entry.roles.width_um;
  if (unset & kRoleField) {
    out.roles.role = entry.roles.role;
    out.roles.role_tag = entry.roles.role_tag;
  }
  // Epochs counted in the stretch continue the entry's count.
  out.width_epoch = entry.width_epoch + (m_.width_epoch - entry_width_epoch_);
  // The entry toolpath was never closed, so the open toolpath is still the entry's own.
  if (entry_toolpath_live_) {
    out.toolpath_open = entry.toolpath_open;
    out.toolpath = entry.toolpath;
  } else if (out.toolpath.role) {
    // A toolpath the stretch opened is rebased the same way, so it still equals the exit epoch
    // exactly when it was current.
    out.toolpath.epoch = entry.width_epoch + (m_.toolpath.epoch - entry_width_epoch_);
  }
  out.z_layers.take(entry.z_layers, unset);
  return out;
}

void Machine::comment(std::string_view comment) {
  Comment read = read_comment(comment);
  if (const RoleComment *role = std::get_if<RoleComment>(&read)) {
    apply_role(m_.roles, *role);
    use_.write(kRoleField);
  } else if (const LayerMarker *marker = std::get_if<LayerMarker>(&read)) {
    layer_marker(*marker);
  } else if (const LayerZ *z = std::get_if<LayerZ>(&read)) {
    set_z(z->z_mm);
  } else if (const LayerHeight *height = std::get_if<LayerHeight>(&read)) {
    // An absent or non-positive height is ignored and leaves the previous one.
    if (height->height_mm && *height->height_mm > 0) {
      m_.roles.layer_height_mm = *height->height_mm;
      use_.write(kLayerHeightField);
    }
  } else if (const BeadWidth *width = std::get_if<BeadWidth>(&read)) {
    std::optional<int64_t> width_um = width->width_mm ? mm_to_um(*width->width_mm) : std::nullopt;
    if (width_um && *width_um > 0) {
      // Recorded as read first: whether the epoch grows depends on the previous width, which may
      // be the entry's.
      use_.read(kWidthField);
      // An equal width keeps the epoch, so the open toolpath continues. Example: 450 µm, then a
      // 0.45 mm comment.
      if (m_.roles.width_um != width_um) {
        m_.roles.width_um = width_um;
        ++m_.width_epoch;
        use_.write(kWidthField);
      }
    }
  }
}

void Machine::layer_marker(const LayerMarker &marker) {
  m_.layer_pending = true;
  m_.saw_marker = true;
  // A marker resets the role state, and the next layer opens at the next extrusion, in
  // `open_layer`.
  clear_role(m_.roles);
  use_.write(kLayerPendingField | kSawMarkerField | kRoleField);
  set_z(marker.z_mm);
}

void Machine::set_z(std::optional<double> z_mm) {
  // A marker or comment without a Z changes nothing.
  if (!z_mm)
    return;
  m_.z_mm = *z_mm;
  // An empty result from `mm_to_um` leaves no pending Z, so the layer takes the move's Z instead.
  m_.pending_z_um = mm_to_um(*z_mm);
  use_.write(kZField | kZFiniteField | kPendingZField);
}

void Machine::words(const Words &words) {
  // A line with no command letter or with a non-finite number is ignored without being recorded as
  // skipped.
  if (words.command == 0 || !std::isfinite(words.command_value))
    return;
  // Example: "G1.0" gives 1; an out-of-range number saturates and ends up in `skipped_` through a
  // default branch.
  int64_t number = saturating_round_i64(words.command_value);
  if (words.command == 'G') {
    // Counted before the move is resolved, so even moves that are then skipped (G91, overflow)
    // count; each set bit of `rotary_given` adds one to its axis.
    if (number >= 0 && number <= 3 && words.rotary_given != 0 && !words.has(kE))
      for (size_t axis = 0; axis < rotary_moves_without_e_.size(); ++axis)
        rotary_moves_without_e_[axis] += (words.rotary_given >> axis) & 1;
    switch (number) {
    case 0:
    case 1:
      linear_move(words);
      return;
    case 2:
    case 3:
      arc_move(words, number == 2);
      return;
    case 10: // firmware retraction
    case 11:
      m_.retracted = number == 10;
      use_.write(kRetractedField);
      return;
    case 17:
    case 18:
    case 19:
      return;
    case 20:
    case 21:
      m_.unit_mm = number == 20 ? kMmPerInch : 1.0;
      use_.write(kUnitField);
      return;
    case 90:
    case 91:
      m_.relative_xyz = number == 91;
      use_.write(kRelativeXyzField);
      return;
    case 92:
      // Each given axis is scaled by the current unit, so the unit is marked as read before the
      // write.
      for (const auto &[param, axis, fields] : kG92Axes)
        if (words.has(param)) {
          use_.read(kUnitField);
          m_.*axis = words.get(param) * m_.unit_mm;
          use_.write(fields);
        }
      return;
    default:
      break;
    }
  } else if (words.command == 'M') {
    switch (number) {
    case 82:
    case 83:
      m_.absolute_e = number == 82;
      use_.write(kAbsoluteEField);
      return;
    case 200:
      if (words.has(kD)) {
        double d = words.get(kD);
        m_.roles.volumetric_e = d > 0;
        use_.write(kVolumetricField);
        if (d > 0) {
          // Cross-section π(d/2)². Example: D1.75 gives about 2.405 mm². D0 turns volumetric E off
          // and keeps the last area.
          m_.roles.filament_area_mm2 = (d * 0.5) * std::numbers::pi * (d * 0.5);
          use_.write(kFilamentAreaField);
        }
      }
      return;
    default:
      break;
    }
  }
  // Every command letter and number not handled above, including non-G/M letters; the set keeps
  // each pair once.
  skipped_.emplace(words.command, number);
}

bool Machine::begin_move(const Words &words, Move &move) {
  // In G91 the move is dropped entirely: `end_move` never runs, so the position stays as it was.
  use_.read(kRelativeXyzField);
  if (m_.relative_xyz) {
    ++diagnostics_.skipped_g91_moves;
    return false;
  }
  // The unit is read only when a scaled word is present, so a guess with another unit still holds
  // for moves that take no word from it.
  if (words.given &
      ((1u << kE) | (1u << kI) | (1u << kJ) | (1u << kR) | (1u << kX) | (1u << kY) | (1u << kZ)))
    use_.read(kUnitField);
  // The current X and Y are the move's start; a missing Z is the current Z, which matters only
  // where a layer takes its height from the move.
  use_.read(kXField | kYField);
  move.x_mm = words.has(kX) ? words.get(kX) * m_.unit_mm : m_.x_mm;
  move.y_mm = words.has(kY) ? words.get(kY) * m_.unit_mm : m_.y_mm;
  move.z_given = words.has(kZ);
  if (!move.z_given)
    use_.read(kZFiniteField);
  move.z_mm = move.z_given ? words.get(kZ) * m_.unit_mm : m_.z_mm;
  // Non-finite targets are dropped silently, with no counter.
  if (!std::isfinite(move.x_mm) || !std::isfinite(move.y_mm) || !std::isfinite(move.z_mm))
    return false;
  // A move starts where the one before ended: its point in microns is usually known already.
  // (Positions equal as doubles round to the same microns; NaN equals nothing.)
  if (m_.x_mm != last_to_.x_mm || m_.y_mm != last_to_.y_mm) {
    std::optional<int64_t> from_x = mm_to_um(m_.x_mm), from_y = mm_to_um(m_.y_mm);
    // A start outside the micron range skips the move and leaves the position unchanged.
    if (!from_x || !from_y) {
      ++diagnostics_.overflow_skips;
      return false;
    }
    last_to_ = {m_.x_mm, m_.y_mm, {*from_x, *from_y}};
  }
  move.from = last_to_.um;
  std::optional<int64_t> to_x = mm_to_um(move.x_mm), to_y = mm_to_um(move.y_mm);
  if (!to_x || !to_y) {
    ++diagnostics_.overflow_skips;
    return false;
  }
  move.to = {*to_x, *to_y};
  // The cache now holds the target, which `end_move` makes the current position.
  last_to_ = {move.x_mm, move.y_mm, move.to};
  move.de = 0.0;
  if (words.has(kE)) {
    use_.read(kAbsoluteEField);
    double e = words.get(kE) * m_.unit_mm;
    // Absolute E: the change depends on the previous E, which may be the entry's, hence the read.
    if (m_.absolute_e) {
      use_.read(kEField);
      move.de = e - m_.e_mm;
      m_.e_mm = e;
      use_.write(kEField);
    } else {
      move.de = e;
      m_.e_mm += e;
      // Relative E while E still holds the entry value: kept so `exit_from` can add it onto the
      // true entry E.
      if (use_.is_unset(kEField))
        entry_e_adds_.push_back(e);
    }
  }
  return true;
}

void Machine::end_move(const Words &words, const Move &move) {
  // X and Y are marked written only when given; without the word the value is unchanged.
  m_.x_mm = move.x_mm;
  m_.y_mm = move.y_mm;
  m_.z_mm = move.z_mm;
  if (words.has(kX))
    use_.write(kXField);
  if (words.has(kY))
    use_.write(kYField);
  if (move.z_given)
    use_.write(kZField | kZFiniteField);
}

ir::RegionKind Machine::role_for_extrusion() {
  use_.read(kRoleField);
  // Read before `consume_role` is called, since the role in use may still be the entry's.
  return consume_role(m_.roles, diagnostics_);
}

int64_t Machine::width_for_extrusion(double de, double length_mm) {
  use_.read(kWidthField);
  // Without a width comment, the width depends on the height and filament fields too, so they are
  // marked as read.
  if (!m_.roles.width_um)
    use_.read(kLayerHeightField | kVolumetricField | kFilamentAreaField);
  return width_for(m_.roles, diagnostics_, de, length_mm);
}

void Machine::linear_move(const Words &words) {
  Move move;
  if (!begin_move(words, move))
    return;
  bool moved = move.from != move.to;
  // Runs in all four cases, so a pure retraction (E only, no XY) still sets `retracted`.
  note_extrusion(move.de);
  if (moved && move.de > kMinExtrusion) {
    // Called before the layer opens, so the layer and the lift test see this extrusion's Z.
    note_extruded_z(move);
    if (layer_cut_ == LayerCut::Z)
      open_layer_by_z(move);
    else
      open_layer(move);
    // `m_` still holds the start, since `end_move` runs last.
    double dx = move.x_mm - m_.x_mm;
    double dy = move.y_mm - m_.y_mm;
    int64_t width = width_for_extrusion(move.de, std::sqrt(dx * dx + dy * dy));
    ir::RegionKind role = role_for_extrusion();
    push_segment(role, width, move.de, move.from, move.to);
  } else if (!moved && move.de > kMinExtrusion) {
    ++diagnostics_.zero_length_extrudes;
  } else if (moved && move.de <= kMinExtrusion) {
    // A move that neither moves nor extrudes only updates the position.
    push_travel(move.from, move.to, move);
  }
  end_move(words, move);
}

void Machine::arc_move(const Words &words, bool clockwise) {
  Move move;
  if (!begin_move(words, move))
    return;
  std::optional<PointF> centre;
  if (words.has(kI) || words.has(kJ)) {
    double i = words.has(kI) ? words.get(kI) * m_.unit_mm : 0.0;
    double j = words.has(kJ) ? words.get(kJ) * m_.unit_mm : 0.0;
    centre = PointF{static_cast<double>(move.from.x) + i * 1000.0,
                    static_cast<double>(move.from.y) + j * 1000.0};
  } else if (words.has(kR)) {
    // The radius, also in microns; an empty result leads to a straight segment to the target
    // below.
    centre = arc_center_from_r(words.get(kR) * m_.unit_mm * 1000.0, move.from, move.to, clockwise);
  }
  arc_points_.clear();
  if (centre)
    append_arc(move.from, move.to, *centre, clockwise, arc_points_);
  else
    arc_points_.push_back(move.to);
  // Counted even when the arc collapses to a single point or to nothing.
  ++diagnostics_.arcs_flattened;

  // Compacts in place, dropping points equal to the previous one (the first compared with `from`),
  // so no zero-length segment is pushed.
  size_t kept = 0;
  Point previous = move.from;
  for (Point point : arc_points_) {
    if (point == previous)
      continue;
    arc_points_[kept++] = point;
    previous = point;
  }
  arc_points_.resize(kept);

  note_extrusion(move.de);
  if (arc_points_.empty()) {
    if (move.de > kMinExtrusion)
      ++diagnostics_.zero_length_extrudes;
  } else if (move.de <= kMinExtrusion) {
    previous = move.from;
    for (Point point : arc_points_) {
      push_travel(previous, point, move);
      previous = point;
    }
  } else {
    note_extruded_z(move);
    if (layer_cut_ == LayerCut::Z)
      open_layer_by_z(move);
    else
      open_layer(move);
    // One width for the whole arc, from its total flattened length.
    int64_t width = width_for_extrusion(move.de, polyline_len_mm(move.from, arc_points_));
    ir::RegionKind role = role_for_extrusion();
    previous = move.from;
    // All of the E change goes to the first segment and 0 to the rest, so the toolpath's flow sums
    // to `move.de`.
    double de = move.de;
    for (Point point : arc_points_) {
      push_segment(role, width, de, previous, point);
      previous = point;
      de = 0.0;
    }
  }
  end_move(words, move);
}

void Machine::note_extrusion(double de) {
  // Extruding or priming pushes the filament forward again; lowering E pulls it back.
  if (de > kMinExtrusion || de < -kMinExtrusion) {
    m_.retracted = de < 0;
    use_.write(kRetractedField);
  }
}

void Machine::note_extruded_z(const Move &move) {
  m_.extruded_z_mm = move.z_mm;
  // True only when the move gave no Z and the stretch has not written Z, i.e. the extrusion's Z is
  // the entry's.
  extruded_z_is_entry_z_ = !move.z_given && use_.is_unset(kZField);
  use_.write(kExtrudedZField);
}

void Machine::push_travel(Point from, Point to, const Move &move) {
  // Taken before `push_segment`, which may close the open travel and start a new one.
  const bool continues = m_.toolpath_open && !m_.toolpath.role;
  push_segment(std::nullopt, 0, 0.0, from, to);
  // Nothing to note when the segment was dropped outside a layer.
  if (!m_.toolpath_open || m_.toolpath.role)
    return;
  // A lift is a rise above the last extrusion by at least a micron. Both at the entry's Z, the
  // travel is not lifted whatever that Z is.
  const bool travel_at_entry_z = !move.z_given && use_.is_unset(kZField);
  bool lifted = false;
  if (!(travel_at_entry_z && extruded_z_is_entry_z_)) {
    // Exactly one side is the entry's Z, so the lift depends on the entry's value.
    if (travel_at_entry_z || extruded_z_is_entry_z_)
      use_.read_entry(kZField);
    use_.read(kExtrudedZField);
    // Example: extruded at 0.2 and travelling at 0.6 is lifted; at 0.2005 it is not.
    lifted = move.z_mm - m_.extruded_z_mm >= 0.001;
  }
  use_.read(kRetractedField);
  TravelClearance &clearance = m_.toolpath.clearance;
  if (continues) {
    // A continuing travel counts as retracted or lifted only if each of its segments was.
    clearance.retracted = clearance.retracted && m_.retracted;
    clearance.lifted = clearance.lifted && lifted;
  } else {
    clearance = {m_.retracted, lifted};
  }
}

void Machine::open_layer(const Move &move) {
  // In marker mode an open layer stays open until a marker is pending.
  use_.read(kLayerOpenField);
  if (m_.layer_open) {
    use_.read(kLayerPendingField);
    if (!m_.layer_pending)
      return;
  }
  flush_layer();
  use_.read(kLayerOpenedField);
  // Only the first layer opened records whether a marker had been seen before it.
  if (!m_.layer_opened) {
    use_.read(kSawMarkerField);
    m_.first_layer_before_markers = !m_.saw_marker;
    m_.layer_opened = true;
    use_.write(kLayerOpenedField | kFirstLayerBeforeMarkersField);
  }
  use_.read(kPendingZField);
  if (m_.pending_z_um) {
    layer_z_um_ = *m_.pending_z_um;
  } else {
    if (!move.z_given)
      use_.read(kZField);
    // Without a pending Z, the move's Z is used, and 0 when it is out of the micron range.
    layer_z_um_ = mm_to_um(move.z_mm).value_or(0);
  }
  m_.layer_open = true;
  // The pending Z is used up, so the next marker's Z applies to the next layer.
  m_.pending_z_um.reset();
  m_.layer_pending = false;
  use_.write(kLayerOpenField | kPendingZField | kLayerPendingField);
}

void Machine::open_layer_by_z(const Move &move) {
  use_.read(kZField);
  int64_t from_z_um = mm_to_um(m_.z_mm).value_or(0);
  int64_t to_z_um = mm_to_um(move.z_mm).value_or(0);
  if (!m_.z_layers.begins_layer(from_z_um, to_z_um, use_)) {
    // Still the same layer: its Z rises to the highest extrusion Z reached. Example: 200 then 250
    // gives 250.
    layer_z_um_ = std::max(layer_z_um_, to_z_um);
    return;
  }
  flush_layer();
  m_.layer_open = true;
  use_.write(kLayerOpenField);
  layer_z_um_ = to_z_um;
}

void Machine::push_segment(std::optional<ir::RegionKind> role, int64_t width_um, double de,
                           Point from, Point to) {
  use_.read(kLayerOpenField);
  // Segments outside any layer are dropped, including all travel before the first layer opens.
  if (!m_.layer_open)
    return;
  uint64_t epoch = role ? m_.width_epoch : 0;
  if (entry_toolpath_live_)
    use_.read(kToolpathField);
  ToolpathHead &open = m_.toolpath;
  if (m_.toolpath_open && open.role == role && open.epoch == epoch) {
    double open_width = static_cast<double>(open.width_um);
    double new_width = static_cast<double>(width_um);
    // Tolerance is 5% of the larger width plus 20 µm. Example: 400 and 430 differ by 30 ≤ 41.5, so
    // the toolpath is extended; 400 and 460 differ by 60 > 43, so it is not.
    double allowed = std::max(open_width, new_width) * 0.05 + 20.0;
    if (open.width_um == width_um || std::fabs(open_width - new_width) <= allowed) {
      // An extended toolpath keeps its first width.
      points_.push_back(to);
      flow_e_ += de;
      if (entry_toolpath_live_)
        entry_flow_.push_back(de);
      return;
    }
  }
  close_toolpath();
  m_.toolpath_open = true;
  // A new toolpath starts with an empty clearance, which `push_travel` then fills in for travels.
  m_.toolpath = {role, width_um, epoch, {}};
  points_.assign({from, to});
  flow_e_ = de;
}

void Machine::close_toolpath() {
  // Leaves `points_` empty by assignment after the move, so the stretch's next toolpath starts
  // empty.
  if (entry_toolpath_live_) {
    // The toolpath open at the stretch's start, if any, is closed by whoever holds it.
    entry_toolpath_live_ = false;
    entry_toolpath_closed_ = true;
    entry_clearance_ = m_.toolpath.clearance;
    entry_points_ = std::move(points_);
    points_ = {};
    m_.toolpath_open = false;
    use_.write(kToolpathField);
    return;
  }
  if (!m_.toolpath_open)
    return;
  m_.toolpath_open = false;
  close_into(m_.toolpath, points_, flow_e_, toolpaths_, travel_clearances_, diagnostics_);
}

void Machine::flush_layer() {
  if (entry_layer_live_) {
    // The layer open at the stretch's start, if any, is flushed by whoever holds it.
    close_toolpath();
    entry_layer_live_ = false;
    entry_layer_closed_ = true;
    entry_layer_toolpaths_ = std::move(toolpaths_);
    toolpaths_ = {};
    entry_layer_z_um_ = layer_z_um_;
    m_.layer_open = false;
    use_.write(kLayerOpenField);
    return;
  }
  if (!m_.layer_open)
    return;
  close_toolpath();
  flush_into(layer_z_um_, toolpaths_, layers_);
  m_.layer_open = false;
}

void PlanBuilder::append(Machine &s) {
  // Order matters: first the holder's open toolpath takes the stretch's extension of it, then it
  // is closed if the stretch closed it, then the same is done for the layer.
  if (toolpath_open_) {
    points_.insert(points_.end(), s.entry_points_.begin(), s.entry_points_.end());
    for (double de : s.entry_flow_)
      flow_e_ += de;
    toolpath_.clearance.retracted = toolpath_.clearance.retracted && s.entry_clearance_.retracted;
    toolpath_.clearance.lifted = toolpath_.clearance.lifted && s.entry_clearance_.lifted;
  }
  if (s.entry_toolpath_closed_)
    close_toolpath();
  if (layer_open_) {
    layer_z_um_ = std::max(layer_z_um_, s.entry_layer_z_um_);
    toolpaths_.insert(toolpaths_.end(), std::make_move_iterator(s.entry_layer_toolpaths_.begin()),
                      std::make_move_iterator(s.entry_layer_toolpaths_.end()));
  }
  if (s.entry_layer_closed_) {
    flush_layer();
    // Moving the whole vector avoids copying the first stretch's layers.
    if (layers_.empty())
      layers_ = std::move(s.layers_);
    else
      layers_.insert(layers_.end(), std::make_move_iterator(s.layers_.begin()),
                     std::make_move_iterator(s.layers_.end()));
    // The stretch's open layer, if any, becomes the holder's.
    layer_open_ = s.m_.layer_open;
    layer_z_um_ = s.layer_z_um_;
    toolpaths_ = std::move(s.toolpaths_);
  }
  if (s.entry_toolpath_closed_) {
    // Adopted only after the stretch closed the entry toolpath; otherwise the holder's toolpath
    // stays open and continues into the next stretch.
    toolpath_open_ = s.m_.toolpath_open;
    toolpath_ = s.m_.toolpath;
    points_ = std::move(s.points_);
    flow_e_ = s.flow_e_;
  }
  travel_clearances_.insert(travel_clearances_.end(), s.travel_clearances_.begin(),
                            s.travel_clearances_.end());
  merge_diagnostics(diagnostics_, std::move(s.diagnostics_));
  // The stretch's buffers are moved out, so `append` should run once per stretch.
  for (size_t axis = 0; axis < rotary_moves_without_e_.size(); ++axis)
    rotary_moves_without_e_[axis] += s.rotary_moves_without_e_[axis];
  skipped_.merge(s.skipped_);
}

ParseReport PlanBuilder::finish(LayerCut layer_cut, const ModalState &last) {
  // Closes the last open toolpath and layer, so they appear in the plan.
  flush_layer();
  ParseReport report;
  report.program.layers = std::move(layers_);
  diagnostics_.layers = report.program.layers.size();
  for (const auto &[letter, code] : skipped_)
    diagnostics_.skipped_codes.insert(letter + std::to_string(code));
  report.diagnostics = std::move(diagnostics_);
  report.layer_cut = layer_cut;
  report.rotary_moves_without_e = rotary_moves_without_e_;
  report.travel_clearances = std::move(travel_clearances_);
  report.first_layer_before_markers =
      last.first_layer_before_markers && last.saw_marker && layer_cut == LayerCut::Markers;
  return report;
}

// Same as `Machine::close_toolpath`, without the entry handover.
void PlanBuilder::close_toolpath() {
  if (!toolpath_open_)
    return;
  toolpath_open_ = false;
  close_into(toolpath_, points_, flow_e_, toolpaths_, travel_clearances_, diagnostics_);
}

// Same as `Machine::flush_layer`, without the entry handover.
void PlanBuilder::flush_layer() {
  if (!layer_open_)
    return;
  close_toolpath();
  flush_into(layer_z_um_, toolpaths_, layers_);
  layer_open_ = false;
}

} // namespace tolm::frontend::gcode
