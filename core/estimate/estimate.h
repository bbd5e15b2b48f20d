// Print time as the firmware plans it, read straight from G-code in one streaming pass.
//
// The reader keeps the modal state a firmware keeps (position, G90/G91, G20/G21, M82/M83, G92,
// the feedrate F and the M220 speed factor), applies limit commands (M201, M203, M204, M205,
// M566, M220, Klipper's SET_VELOCITY_LIMIT) from their line on, flattens G2/G3 arcs as the
// parser does, and hands every straight move to the planner (planner.h). Dwells (G4, M400 with
// a time) are timed; heating and user waits (M109, M190, M191, M116, TEMPERATURE_WAIT, M0,
// M600, …), homing and probing cannot be and are counted. Time is attributed per layer (layer
// markers, else Z), per feature (the role names the slicer wrote) and per activity.
//
// The machine: the caller's profile, then the file's own limit commands, then the slicer's
// configuration comments (the end of the file is scanned for them first, since PrusaSlicer
// writes them there), then the bundled preset the caller names, then the preset of the printer
// the file names, then the defaults.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "estimate/machine.h"
#include "estimate/presets.h"
#include "estimate/slicer_config.h"

namespace tolm::json {
class Writer;
}

namespace tolm::estimate {

/// What time is spent on.
enum class Activity : uint8_t {
  Printing,     ///< extruding moves in XY
  Travel,       ///< moves in XY without extrusion
  RetractPrime, ///< E-only moves (and firmware retraction)
  ZMove,        ///< Z moves without XY
  Dwell,        ///< G4 and timed M400
};
inline constexpr size_t kActivityCount = 5;

/// Seconds per activity and the motion commands they came from.
struct TimeSplit {
  std::array<double, kActivityCount> seconds{};
  uint64_t moves = 0;

  double total_s() const;
  void add(const TimeSplit &other);
};

struct LayerTime {
  double z_mm = 0.0;
  TimeSplit time;
};

struct FeatureTime {
  /// The role name as the slicer wrote it; none for time outside any role.
  std::optional<std::string> name;
  TimeSplit time;
};

/// A command the estimator cannot time, and how often the file gives it.
struct UntimedCount {
  std::string command;
  uint64_t count = 0;
};

struct EstimateReport {
  TimeSplit total;
  /// By layer markers when the file has any, else by Z.
  std::vector<LayerTime> layers;
  bool layers_by_markers = false;
  /// In order of first appearance; the first entry is the time outside any role.
  std::vector<FeatureTime> features;
  /// Heating and user waits (not timed).
  uint64_t waits_not_timed = 0;
  /// Every untimed command that stops the machine, by name.
  std::vector<UntimedCount> untimed_commands;
  /// The machine as in effect when the first move was planned.
  Machine machine;
  /// How often the file's commands changed each field after the first move.
  std::array<uint32_t, kFieldCount> field_changes{};
  SlicerInfo slicer;
  /// Lines read, G2/G3 arcs flattened, values ignored (non-finite, out of range, F <= 0),
  /// file commands ignored because the caller's profile fixes the value.
  uint64_t lines = 0;
  uint64_t arcs = 0;
  uint64_t ignored_values = 0;
  uint64_t overridden_by_profile = 0;
};

/// The caller's choices.
struct EstimateOptions {
  /// The caller's machine (strongest), if any.
  const MachineLayer *profile = nullptr;
  /// A bundled preset named by the caller, if any.
  const Preset *preset = nullptr;
  /// Configuration comments kept apart from the text (a binary file's metadata written as
  /// "; key = value" lines), read as the file's own configuration.
  std::string_view configuration;
  /// Whether the moves are planned on a second thread while the text is read: `nullopt` leaves
  /// it to the text's length and the threads the caller may use (`parallel::concurrency()`).
  /// The report is the same either way.
  std::optional<bool> timing_thread = std::nullopt;
};

/// tolm's time beside the slicer's, like for like. BambuStudio's total adds its own allowance for
/// the start sequence (homing, levelling, heating) that the file does not command as moves; its
/// model time does not: where the slicer states one, it is compared with tolm's time outside the
/// machine's start and end code.
struct SlicerComparison {
  /// Against the slicer's model time (else its total).
  bool against_model = false;
  double tolm_s = 0.0;
  double slicer_s = 0.0;

  /// "model" or "total", as reports name the slicer's figure compared.
  std::string_view basis() const { return against_model ? "model" : "total"; }
};

/// The comparison, when the slicer states an estimate.
std::optional<SlicerComparison> compare_with_slicer(const EstimateReport &report);

/// Times a G-code text. Never fails: what cannot be read is ignored and counted.
EstimateReport estimate(std::string_view text, const EstimateOptions &options);

/// Writes the report as JSON.
void write_estimate(json::Writer &writer, const EstimateReport &report);

} // namespace tolm::estimate
