#include "estimate/estimate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>

#include "estimate/dialect.h"
#include "estimate/handoff.h"
#include "estimate/planner.h"
#include "frontend/gcode/arcs.h"
#include "frontend/gcode/layer_cut.h"
#include "frontend/gcode/lexical.h"
#include "frontend/gcode/words.h"
#include "parallel/pool.h"
#include "util/numeric.h"
#include "json/writer.h"

namespace tolm::estimate {
namespace {

namespace gcode = frontend::gcode;

constexpr double kMmPerInch = 25.4;
/// The slicer configuration at the end of a file is looked for in this many last bytes.
constexpr size_t kTailWindowBytes = size_t{256} * 1024;
/// Coordinates beyond this are not positions (the word is ignored).
constexpr double kMaxCoordinateMm = 1e9;
/// Dwells beyond this are not dwells (the command is ignored).
constexpr double kMaxDwellS = 1e9;
/// Marlin's power-on feedrate, 1500 mm/min (`feedrate_mm_s = MMM_TO_MMS(1500)`).
constexpr double kDefaultFeedMmS = 25.0;
/// Below this a displacement is no displacement.
constexpr double kMinMoveMm = 1e-9;
/// Distinct role names the report keeps apart; later ones share the row `kOtherRoles`.
constexpr size_t kMaxFeatures = 1024;
constexpr std::string_view kOtherRoles = "(other roles)";
/// The feature BambuStudio writes around the machine's start and end code ("; FEATURE: Custom").
constexpr std::string_view kMachineCodeFeature = "Custom";
/// The speed factor M220 accepts, in percent.
constexpr double kMaxSpeedPercent = 10000.0;

constexpr std::string_view kActivityNames[kActivityCount] = {"printing", "travel", "retract_prime",
                                                             "z_moves", "dwell"};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
/// Whether the code text is an extended (Klipper) command: a name of two or more letters.
bool is_extended(std::string_view code) {
  return code.size() >= 2 && is_letter(code[0]) && (is_letter(code[1]) || code[1] == '_');
}

/// "KEY=value" parameters of an extended command (keys compared without case).
std::optional<double> extended_value(std::string_view code, std::string_view key) {
  size_t i = code.find(' ');
  while (i != std::string_view::npos && i < code.size()) {
    while (i < code.size() && code[i] == ' ')
      ++i;
    size_t end = code.find(' ', i);
    std::string_view word = code.substr(i, end == std::string_view::npos ? end : end - i);
    size_t equals = word.find('=');
    if (equals == key.size()) {
      bool same = true;
      for (size_t k = 0; k < key.size() && same; ++k)
        same = static_cast<char>(word[k] & ~0x20) == key[k];
      if (same)
        return gcode::parse_mm(word.substr(equals + 1));
    }
    i = end;
  }
  return std::nullopt;
}

// "G29", "M109": the name an untimed command is counted under.
std::string command_name(char letter, int64_t number) {
  std::string name = std::to_string(number);
  name.insert(name.begin(), letter);
  return name;
}

std::string_view extended_name(std::string_view code) { return code.substr(0, code.find(' ')); }

bool equals_upper(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size())
    return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (static_cast<char>(text[i] & ~0x20) != upper[i])
      return false;
  return true;
}

void add_time(TimeSplit &split, Activity activity, double seconds, bool counts_move) {
  split.seconds[static_cast<size_t>(activity)] += seconds;
  split.moves += counts_move ? 1 : 0;
}

// What the accounting needs of one timed item, carried through the planner queue.
struct Tag {
  uint32_t feature;
  uint32_t marker_seq;
  // The move's Z at its end and at its start.
  double z_mm;
  double from_z_mm;
  double layer_z_mm;
  Activity activity;
  bool counts_move;
};

struct LayerAccount {
  uint32_t marker_seq;
  double z_mm;
  TimeSplit time;
};

// One item of the stream the planner times, in file order.
struct PlanEvent {
  enum class Kind : uint8_t {
    Move,   ///< `move`, accounted by `tag()`
    Limits, ///< the machine's limits change: the next of the chunk's `machines`
    Flush,  ///< every queued move runs to a stop (a wait, an untimed command)
    Dwell,  ///< a flush, then `dwell_s` accounted by `tag()`
  };
  PlannedMove move{};
  double dwell_s = 0.0;
  // The tag's fields; the Z a move starts at is its end less its own Z displacement.
  double z_mm = 0.0;
  double layer_z_mm = 0.0;
  uint32_t feature = 0;
  uint32_t marker_seq = 0;
  Kind kind = Kind::Move;
  Activity activity = Activity::Printing;
  bool counts_move = false;

  Tag tag() const {
    return Tag{feature,    marker_seq, z_mm,       z_mm - move.delta_mm[2],
               layer_z_mm, activity,   counts_move};
  }
};

struct PlanChunk {
  std::vector<PlanEvent> events;
  std::vector<Machine> machines;
  void clear() {
    events.clear();
    machines.clear();
  }
};

// Plans the moves of the stream and adds their times up, per activity, feature and layer: the
// half of the estimate that may run on a thread of its own.
class Timekeeper {
public:
  /// Plans and accounts the events of a chunk, in order.
  void operator()(const PlanChunk &chunk);

  TimeSplit total;
  /// By feature row (rows beyond the end have no time).
  std::vector<TimeSplit> features;
  std::vector<LayerAccount> marker_layers;
  std::vector<LayerAccount> z_layers;
  TimeSplit pending_marker;
  TimeSplit pending_z;

private:
  void drain();
  void account(const Tag &tag, double seconds);

  Machine machine_;
  Planner planner_;
  // The tags of queued moves, oldest at `tag_head_`.
  std::vector<Tag> tags_;
  size_t tag_head_ = 0;
  std::vector<double> times_;
  gcode::ZLayers z_cut_;
};

/// Texts shorter than this are timed on the calling thread alone: a thread would cost more than
/// it saves.
constexpr size_t kThreadedTextBytes = size_t{128} * 1024;
/// Events per chunk handed to the timing thread.
constexpr size_t kChunkEvents = 512;

class Estimator {
public:
  Estimator(std::string_view text, const EstimateOptions &options)
      : text_(text), options_(options) {}
  EstimateReport run();

private:
  void scan_tail();
  void comment(std::string_view comment);
  // The code of one line, its checksum removed.
  void code(std::string_view code);
  void extended(std::string_view code);
  void g_command(int64_t number, const gcode::Words &words, std::string_view code);
  void m_command(int64_t number, const gcode::Words &words, std::string_view code);

  bool e_relative();
  void target(const gcode::Words &words, double out[4]);
  void take_feed(const gcode::Words &words);
  void linear(const gcode::Words &words);
  void arc(const gcode::Words &words, bool clockwise);
  void push_move(const double delta[4], double speed_mm_s, bool counts_move);
  void firmware_retract(bool retract);
  void dwell(std::string_view code);
  void stop(std::string_view command);

  /// The live machine, resolved on first use.
  Machine &machine() { return machine_ ? *machine_ : resolve_machine_once(); }
  Machine &resolve_machine_once();
  void set_limit(Field field, double value);
  void claim_cornering(Cornering cornering, std::optional<Firmware> firmware);
  bool firmware_is(Firmware firmware) { return machine().firmware == firmware; }
  bool marlin() {
    return machine().firmware == Firmware::Marlin || machine().firmware == Firmware::Marlin2;
  }

  /// An event of `kind` at the current position, layer and feature.
  PlanEvent event_here(PlanEvent::Kind kind) const;
  /// Appends an event to the stream; the limits first when they changed since the last move.
  void emit(const PlanEvent &event);
  uint32_t feature_index(std::string_view name);
  EstimateReport finish();

  std::string_view text_;
  const EstimateOptions &options_;
  SlicerConfigReader config_;
  std::optional<Machine> machine_;
  std::optional<Machine> snapshot_;
  std::array<uint32_t, kFieldCount> field_changes_{};
  bool moved_ = false;

  double position_[4] = {};
  double unit_mm_ = 1.0;
  bool relative_xyz_ = false;
  bool relative_e_ = false;
  double feed_mm_s_ = kDefaultFeedMmS;
  double speed_factor_ = 1.0;
  bool retracted_ = false;
  double lift_mm_ = 0.0;

  Timekeeper timekeeper_;
  Handoff<PlanChunk, Timekeeper> *handoff_ = nullptr;
  // Whether the limits changed since they were last sent with the stream.
  bool limits_changed_ = false;

  uint32_t feature_ = 0;
  std::map<std::string, uint32_t, std::less<>> feature_rows_;
  uint32_t overflow_feature_ = 0;
  uint32_t marker_seq_ = 0;
  double layer_z_mm_ = NAN;
  std::vector<FeatureTime> features_;

  uint64_t waits_ = 0;
  std::map<std::string, uint64_t, std::less<>> untimed_;
  uint64_t lines_ = 0;
  uint64_t arcs_ = 0;
  uint64_t ignored_ = 0;
  uint64_t overridden_ = 0;

  // Reused across lines: the code text of lines with parentheses and the points of one arc.
  std::string code_buffer_;
  std::vector<ir::Point> arc_points_;
};

EstimateReport Estimator::run() {
  features_.push_back(FeatureTime{});
  scan_tail();
  // A thread that asked to keep its work to itself (parallel::SerialScope) gets no second one.
  const bool threaded = options_.timing_thread.value_or(text_.size() >= kThreadedTextBytes &&
                                                        parallel::concurrency() > 1);
  Handoff<PlanChunk, Timekeeper> handoff(timekeeper_, threaded);
  handoff_ = &handoff;
  handoff.chunk().events.reserve(kChunkEvents);
  gcode::read_lines(text_, true, code_buffer_, [this](const gcode::LineParts &parts) {
    ++lines_;
    if (!parts.comment.empty())
      comment(parts.comment);
    if (!parts.code.empty())
      code(parts.without_checksum ? parts.code : gcode::without_checksum(parts.code));
  });
  // The empty piece after a final line feed is no line of the file.
  if (text_.empty() || text_.back() == '\n')
    --lines_;
  emit(event_here(PlanEvent::Kind::Flush));
  handoff.close();
  return finish();
}

void Estimator::scan_tail() {
  for (std::string_view rest = options_.configuration; !rest.empty();) {
    const size_t newline = rest.find('\n');
    const std::string_view line = rest.substr(0, newline);
    if (line.starts_with(';'))
      config_.read(line);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }
  size_t start = text_.size() > kTailWindowBytes ? text_.size() - kTailWindowBytes : 0;
  if (start > 0) {
    size_t newline = text_.find('\n', start);
    start = newline == std::string_view::npos ? text_.size() : newline + 1;
  }
  std::string_view tail = text_.substr(start);
  while (!tail.empty()) {
    size_t newline = tail.find('\n');
    std::string_view line = tail.substr(0, newline);
    while (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.starts_with(';'))
      config_.read(line);
    tail = newline == std::string_view::npos ? std::string_view() : tail.substr(newline + 1);
  }
}

void Estimator::comment(std::string_view comment) {
  if (!moved_)
    config_.read(comment);
  CommentMeaning meaning = read_comment(comment);
  switch (meaning.kind) {
  case CommentMeaning::Kind::None:
    return;
  case CommentMeaning::Kind::LayerStart:
    ++marker_seq_;
    feature_ = 0;
    layer_z_mm_ = meaning.z_mm;
    return;
  case CommentMeaning::Kind::LayerZ:
    layer_z_mm_ = meaning.z_mm;
    return;
  case CommentMeaning::Kind::Role:
    feature_ = feature_index(meaning.role);
    return;
  }
}

void Estimator::code(std::string_view code) {
  size_t first = 0;
  while (first < code.size() && (code[first] == ' ' || code[first] == '\t'))
    ++first;
  code.remove_prefix(first);
  if (is_extended(code)) {
    extended(code);
    return;
  }
  gcode::Words words = gcode::scan_words_cut_from(code, text_, code_buffer_);
  if (words.command == 0 || !std::isfinite(words.command_value))
    return;
  int64_t number = saturating_round_i64(words.command_value);
  if (words.command == 'G')
    g_command(number, words, code);
  else if (words.command == 'M')
    m_command(number, words, code);
}

void Estimator::g_command(int64_t number, const gcode::Words &words, std::string_view code) {
  switch (number) {
  case 0:
  case 1:
    linear(words);
    return;
  case 2:
  case 3:
    arc(words, number == 2);
    return;
  case 4:
    dwell(code);
    return;
  case 10:
  case 11:
    // RepRapFirmware's G10 with P or L sets tool offsets and temperatures.
    if (number == 10 && (gcode::word_value(code, 'P') || gcode::word_value(code, 'L')))
      return;
    firmware_retract(number == 10);
    return;
  case 20:
    unit_mm_ = kMmPerInch;
    return;
  case 21:
    unit_mm_ = 1.0;
    return;
  case 28:
    stop("G28");
    // Homed axes are at the origin; without axis words all are homed.
    if (!words.has(gcode::kX) && !words.has(gcode::kY) && !words.has(gcode::kZ)) {
      position_[0] = position_[1] = position_[2] = 0.0;
    } else {
      if (words.has(gcode::kX))
        position_[0] = 0.0;
      if (words.has(gcode::kY))
        position_[1] = 0.0;
      if (words.has(gcode::kZ))
        position_[2] = 0.0;
    }
    return;
  case 29:
  case 30:
  case 32:
  case 34:
  case 38:
  case 80:
  case 380:
    stop(command_name('G', number));
    return;
  case 90:
  case 91:
    relative_xyz_ = number == 91;
    // Marlin's G90/G91 set the extruder's mode too; RepRapFirmware and Klipper keep M82/M83's.
    if (marlin())
      relative_e_ = relative_xyz_;
    return;
  case 92: {
    constexpr gcode::Param kAxes[4] = {gcode::kX, gcode::kY, gcode::kZ, gcode::kE};
    for (size_t i = 0; i < 4; ++i)
      if (words.has(kAxes[i])) {
        double v = words.get(kAxes[i]) * unit_mm_;
        if (std::fabs(v) <= kMaxCoordinateMm)
          position_[i] = v;
        else
          ++ignored_;
      }
    return;
  }
  default:
    return;
  }
}

void Estimator::m_command(int64_t number, const gcode::Words &words, std::string_view code) {
  auto axis_values = [&](const Field(&fields)[4], double scale) {
    constexpr gcode::Param kAxes[4] = {gcode::kX, gcode::kY, gcode::kZ, gcode::kE};
    for (size_t i = 0; i < 4; ++i)
      if (words.has(kAxes[i]))
        set_limit(fields[i], words.get(kAxes[i]) * scale);
  };
  switch (number) {
  case 0:
  case 1:
  case 25:
  case 226:
  case 600:
  case 601:
    ++waits_;
    stop(command_name('M', number));
    return;
  case 82:
  case 83:
    relative_e_ = number == 83;
    return;
  case 109:
  case 116:
  case 190:
  case 191:
    ++waits_;
    stop(command_name('M', number));
    return;
  case 201:
    if (!firmware_is(Firmware::Klipper))
      axis_values(kMaxAccel, 1.0);
    return;
  case 203:
    // RepRapFirmware's M203 is in mm/min; Marlin's in mm/s; Klipper ignores it.
    if (!firmware_is(Firmware::Klipper))
      axis_values(kMaxFeedrate, firmware_is(Firmware::RepRap) ? 1.0 / 60.0 : 1.0);
    return;
  case 204: {
    std::optional<double> p = gcode::word_value(code, 'P');
    std::optional<double> r = gcode::word_value(code, 'R');
    std::optional<double> s = gcode::word_value(code, 'S');
    std::optional<double> t = gcode::word_value(code, 'T');
    if (firmware_is(Firmware::Klipper)) {
      // klippy toolhead.cmd_M204: S, else the smaller of P and T, sets max_accel.
      std::optional<double> accel = s ? s : (p && t) ? std::optional(std::min(*p, *t)) : p ? p : t;
      if (accel) {
        set_limit(Field::PrintAccel, *accel);
        set_limit(Field::TravelAccel, *accel);
      }
      return;
    }
    if (s && firmware_is(Firmware::Marlin)) {
      // Prusa-Firmware's legacy form: S is print and travel, T the retract acceleration.
      set_limit(Field::PrintAccel, *s);
      set_limit(Field::TravelAccel, *s);
      if (t)
        set_limit(Field::RetractAccel, *t);
      return;
    }
    if (s) {
      set_limit(Field::PrintAccel, *s);
      set_limit(Field::TravelAccel, *s);
    }
    if (p)
      set_limit(Field::PrintAccel, *p);
    if (r)
      set_limit(Field::RetractAccel, *r);
    if (t)
      set_limit(Field::TravelAccel, *t);
    return;
  }
  case 205:
    if (firmware_is(Firmware::Klipper))
      return;
    if (std::optional<double> j = gcode::word_value(code, 'J')) {
      set_limit(Field::JunctionDeviation, *j);
      claim_cornering(Cornering::JunctionDeviation, std::nullopt);
    }
    if (words.has(gcode::kX) || words.has(gcode::kY))
      claim_cornering(firmware_is(Firmware::RepRap) ? Cornering::InstantSpeedChange
                                                    : Cornering::Jerk,
                      std::nullopt);
    axis_values(kJerk, 1.0);
    if (!firmware_is(Firmware::RepRap)) {
      if (std::optional<double> s = gcode::word_value(code, 'S'))
        set_limit(Field::MinExtrudeFeedrate, *s);
      if (std::optional<double> t = gcode::word_value(code, 'T'))
        set_limit(Field::MinTravelFeedrate, *t);
    }
    return;
  case 207: {
    // Marlin: S length, F feedrate (mm/min), Z lift; RepRapFirmware adds R extra and T
    // unretract feedrate.
    if (std::optional<double> s = gcode::word_value(code, 'S'))
      set_limit(Field::RetractLength, *s * unit_mm_);
    if (std::optional<double> f = gcode::word_value(code, 'F'))
      set_limit(Field::RetractSpeed, *f * unit_mm_ / 60.0);
    if (words.has(gcode::kZ))
      set_limit(Field::RetractLift, words.get(gcode::kZ) * unit_mm_);
    if (firmware_is(Firmware::RepRap)) {
      if (words.has(gcode::kR))
        set_limit(Field::UnretractExtra, words.get(gcode::kR) * unit_mm_);
      if (std::optional<double> t = gcode::word_value(code, 'T'))
        set_limit(Field::UnretractSpeed, *t * unit_mm_ / 60.0);
    }
    return;
  }
  case 208:
    if (std::optional<double> s = gcode::word_value(code, 'S'))
      set_limit(Field::UnretractExtra, *s * unit_mm_);
    if (std::optional<double> f = gcode::word_value(code, 'F'))
      set_limit(Field::UnretractSpeed, *f * unit_mm_ / 60.0);
    return;
  case 220:
    if (std::optional<double> s = gcode::word_value(code, 'S')) {
      if (*s > 0 && *s <= kMaxSpeedPercent)
        speed_factor_ = *s / 100.0;
      else
        ++ignored_;
    }
    return;
  case 400:
    // M400 waits for the moves to finish; BambuStudio's machine G-code adds a time
    // ("M400 S3 ;wait for last picture to be taken", "M400 P100").
    dwell(code);
    return;
  case 566:
    // RepRapFirmware's instantaneous speed change, in mm/min.
    claim_cornering(Cornering::InstantSpeedChange, Firmware::RepRap);
    axis_values(kJerk, 1.0 / 60.0);
    return;
  default:
    return;
  }
}

void Estimator::extended(std::string_view code) {
  std::string_view name = extended_name(code);
  if (equals_upper(name, "SET_VELOCITY_LIMIT")) {
    claim_cornering(Cornering::SquareCornerVelocity, Firmware::Klipper);
    if (std::optional<double> v = extended_value(code, "VELOCITY")) {
      set_limit(Field::MaxFeedrateX, *v);
      set_limit(Field::MaxFeedrateY, *v);
    }
    if (std::optional<double> a = extended_value(code, "ACCEL")) {
      set_limit(Field::PrintAccel, *a);
      set_limit(Field::TravelAccel, *a);
    }
    if (std::optional<double> scv = extended_value(code, "SQUARE_CORNER_VELOCITY"))
      set_limit(Field::SquareCornerVelocity, *scv);
    if (std::optional<double> ratio = extended_value(code, "MINIMUM_CRUISE_RATIO"))
      set_limit(Field::MinimumCruiseRatio, *ratio);
    // The older ACCEL_TO_DECEL becomes a cruise ratio as klippy converts it.
    if (std::optional<double> a2d = extended_value(code, "ACCEL_TO_DECEL"))
      set_limit(Field::MinimumCruiseRatio,
                1.0 - std::min(1.0, *a2d / machine().get(Field::PrintAccel)));
    return;
  }
  if (equals_upper(name, "SET_RETRACTION")) {
    if (auto v = extended_value(code, "RETRACT_LENGTH"))
      set_limit(Field::RetractLength, *v);
    if (auto v = extended_value(code, "RETRACT_SPEED"))
      set_limit(Field::RetractSpeed, *v);
    if (auto v = extended_value(code, "UNRETRACT_EXTRA_LENGTH"))
      set_limit(Field::UnretractExtra, *v);
    if (auto v = extended_value(code, "UNRETRACT_SPEED"))
      set_limit(Field::UnretractSpeed, *v);
    return;
  }
  if (equals_upper(name, "TEMPERATURE_WAIT") || equals_upper(name, "PAUSE")) {
    ++waits_;
    stop(name);
    return;
  }
  constexpr std::string_view kUntimed[] = {
      "START_PRINT",        "PRINT_START",       "END_PRINT",     "PRINT_END",
      "BED_MESH_CALIBRATE", "QUAD_GANTRY_LEVEL", "Z_TILT_ADJUST", "G32",
  };
  for (std::string_view untimed : kUntimed)
    if (equals_upper(name, untimed)) {
      stop(name);
      return;
    }
}

bool Estimator::e_relative() { return marlin() ? relative_e_ : (relative_e_ || relative_xyz_); }

void Estimator::target(const gcode::Words &words, double out[4]) {
  constexpr gcode::Param kAxes[4] = {gcode::kX, gcode::kY, gcode::kZ, gcode::kE};
  bool relative_e = e_relative();
  for (size_t i = 0; i < 4; ++i) {
    out[i] = position_[i];
    if (!words.has(kAxes[i]))
      continue;
    double v = words.get(kAxes[i]) * unit_mm_;
    bool relative = i == 3 ? relative_e : relative_xyz_;
    double to = relative ? position_[i] + v : v;
    if (std::fabs(v) <= kMaxCoordinateMm && std::fabs(to) <= kMaxCoordinateMm)
      out[i] = to;
    else
      ++ignored_;
  }
}

void Estimator::take_feed(const gcode::Words &words) {
  if (std::isnan(words.feed))
    return;
  double speed = words.feed * unit_mm_ / 60.0;
  if (speed > 0 && std::isfinite(speed))
    feed_mm_s_ = speed;
  else
    ++ignored_;
}

void Estimator::linear(const gcode::Words &words) {
  take_feed(words);
  double to[4];
  target(words, to);
  double delta[4];
  for (size_t i = 0; i < 4; ++i)
    delta[i] = to[i] - position_[i];
  std::memcpy(position_, to, 4 * sizeof(double));
  push_move(delta, feed_mm_s_ * speed_factor_, true);
}

void Estimator::arc(const gcode::Words &words, bool clockwise) {
  take_feed(words);
  double to[4];
  target(words, to);
  std::optional<int64_t> from_x = mm_to_um(position_[0]), from_y = mm_to_um(position_[1]);
  std::optional<int64_t> to_x = mm_to_um(to[0]), to_y = mm_to_um(to[1]);
  bool has_centre = words.has(gcode::kI) || words.has(gcode::kJ) || words.has(gcode::kR);
  double speed = feed_mm_s_ * speed_factor_;
  double delta[4];
  if (!has_centre || !from_x || !from_y || !to_x || !to_y) {
    for (size_t i = 0; i < 4; ++i)
      delta[i] = to[i] - position_[i];
    std::memcpy(position_, to, 4 * sizeof(double));
    push_move(delta, speed, true);
    return;
  }
  ++arcs_;
  ir::Point start{*from_x, *from_y}, end{*to_x, *to_y};
  std::optional<gcode::PointF> centre;
  if (words.has(gcode::kI) || words.has(gcode::kJ)) {
    double i = words.has(gcode::kI) ? words.get(gcode::kI) * unit_mm_ : 0.0;
    double j = words.has(gcode::kJ) ? words.get(gcode::kJ) * unit_mm_ : 0.0;
    centre = gcode::PointF{static_cast<double>(start.x) + i * 1000.0,
                           static_cast<double>(start.y) + j * 1000.0};
  } else {
    centre =
        gcode::arc_center_from_r(words.get(gcode::kR) * unit_mm_ * 1000.0, start, end, clockwise);
  }
  arc_points_.clear();
  if (centre)
    gcode::append_arc(start, end, *centre, clockwise, arc_points_);
  else
    arc_points_.push_back(end);
  double length_mm = gcode::polyline_len_mm(start, arc_points_);
  double dz = to[2] - position_[2];
  double de = to[3] - position_[3];
  double at[2] = {position_[0], position_[1]};
  ir::Point previous = start;
  bool first = true;
  size_t count = arc_points_.size();
  for (size_t k = 0; k < count; ++k) {
    const ir::Point &point = arc_points_[k];
    bool last = k + 1 == count;
    // The last chord ends exactly at the commanded end point.
    double x = last ? to[0] : static_cast<double>(point.x) / 1000.0;
    double y = last ? to[1] : static_cast<double>(point.y) / 1000.0;
    // Differences of doubles: exact for coordinates within the machine, and no overflow for
    // the points of an arc about a far centre.
    double chord_mm = std::hypot(static_cast<double>(point.x) - static_cast<double>(previous.x),
                                 static_cast<double>(point.y) - static_cast<double>(previous.y)) /
                      1000.0;
    double share = length_mm > 0 ? chord_mm / length_mm : 1.0 / static_cast<double>(count);
    delta[0] = x - at[0];
    delta[1] = y - at[1];
    delta[2] = dz * share;
    delta[3] = de * share;
    at[0] = x;
    at[1] = y;
    position_[2] += delta[2];
    position_[3] += delta[3];
    previous = point;
    push_move(delta, speed, first);
    first = false;
  }
  std::memcpy(position_, to, 4 * sizeof(double));
}

void Estimator::push_move(const double delta[4], double speed_mm_s, bool counts_move) {
  bool has_xy = std::fabs(delta[0]) > kMinMoveMm || std::fabs(delta[1]) > kMinMoveMm;
  bool has_z = std::fabs(delta[2]) > kMinMoveMm;
  bool has_e = std::fabs(delta[3]) > kMinMoveMm;
  // The planner reads a displacement below its threshold as none: such a move without E has no
  // length to time.
  // (The length is at least its largest component, so hypot is only needed for tiny moves.)
  if (!has_e && std::fabs(delta[0]) <= kMinXyzMm && std::fabs(delta[1]) <= kMinXyzMm &&
      std::fabs(delta[2]) <= kMinXyzMm && std::hypot(delta[0], delta[1], delta[2]) <= kMinXyzMm)
    return;
  Activity activity = has_xy  ? (delta[3] > kMinMoveMm ? Activity::Printing : Activity::Travel)
                      : has_z ? Activity::ZMove
                              : Activity::RetractPrime;
  Machine &limits = machine();
  if (!moved_) {
    moved_ = true;
    snapshot_ = limits;
  }
  PlanEvent event = event_here(PlanEvent::Kind::Move);
  std::memcpy(event.move.delta_mm, delta, 4 * sizeof(double));
  event.move.speed_mm_s = speed_mm_s;
  event.activity = activity;
  event.counts_move = counts_move;
  emit(event);
}

PlanEvent Estimator::event_here(PlanEvent::Kind kind) const {
  PlanEvent event;
  event.kind = kind;
  event.z_mm = position_[2];
  event.layer_z_mm = layer_z_mm_;
  event.feature = feature_;
  event.marker_seq = marker_seq_;
  return event;
}

void Estimator::emit(const PlanEvent &event) {
  PlanChunk *chunk = &handoff_->chunk();
  if (limits_changed_ && event.kind == PlanEvent::Kind::Move) {
    limits_changed_ = false;
    chunk->machines.push_back(*machine_);
    chunk->events.push_back(event_here(PlanEvent::Kind::Limits));
  }
  chunk->events.push_back(event);
  if (chunk->events.size() >= kChunkEvents) {
    handoff_->submit();
    handoff_->chunk().events.reserve(kChunkEvents);
  }
}

void Estimator::firmware_retract(bool retract) {
  if (retract == retracted_)
    return;
  retracted_ = retract;
  const Machine &limits = machine();
  double length = limits.get(Field::RetractLength);
  // Marlin's FWRETRACT: retract, then lift Z; recover: lower Z, then prime with the extra.
  double e_move[4] = {0, 0, 0, 0};
  double z_move[4] = {0, 0, 0, 0};
  if (retract) {
    e_move[3] = -length;
    push_move(e_move, limits.get(Field::RetractSpeed), true);
    lift_mm_ = limits.get(Field::RetractLift);
    z_move[2] = lift_mm_;
    push_move(z_move, machine().get(Field::MaxFeedrateZ), false);
  } else {
    z_move[2] = -lift_mm_;
    push_move(z_move, limits.get(Field::MaxFeedrateZ), false);
    lift_mm_ = 0.0;
    e_move[3] = length + limits.get(Field::UnretractExtra);
    push_move(e_move, machine().get(Field::UnretractSpeed), true);
  }
}

void Estimator::dwell(std::string_view code) {
  // Marlin reads P in milliseconds and S in seconds (S wins); RepRapFirmware and Klipper too.
  std::optional<double> ms = gcode::word_value(code, 'P');
  std::optional<double> s = gcode::word_value(code, 'S');
  double seconds = s ? *s : ms ? *ms / 1000.0 : 0.0;
  if (!(seconds >= 0) || seconds > kMaxDwellS) {
    ++ignored_;
    seconds = 0.0;
  }
  PlanEvent event = event_here(PlanEvent::Kind::Dwell);
  event.activity = Activity::Dwell;
  event.dwell_s = seconds;
  emit(event);
}

void Estimator::stop(std::string_view command) {
  emit(event_here(PlanEvent::Kind::Flush));
  auto found = untimed_.find(command);
  if (found == untimed_.end())
    untimed_.emplace(std::string(command), 1);
  else
    ++found->second;
}

Machine &Estimator::resolve_machine_once() {
  SlicerInfo info = config_.info();
  MachineLayer preset;
  MachineLayer file_printer;
  if (options_.preset)
    preset = preset_layer(*options_.preset);
  if (const Preset *named = preset_for_model(info.printer_model))
    file_printer = preset_layer(*named);
  MachineLayer none;
  const RankedLayer layers[] = {{options_.profile ? options_.profile : &none, Source::Profile},
                                {&info.machine, Source::SlicerConfig},
                                {&preset, Source::Preset},
                                {&file_printer, Source::FilePrinter}};
  machine_ = resolve_machine(layers);
  limits_changed_ = true;
  return *machine_;
}

void Estimator::set_limit(Field field, double value) {
  Machine &limits = machine();
  if (limits.source(field) == Source::Profile) {
    ++overridden_;
    return;
  }
  if (!field_accepts(field, value)) {
    ++ignored_;
    return;
  }
  if (moved_ && limits.get(field) != value)
    ++field_changes_[static_cast<size_t>(field)];
  limits.set(field, value, Source::File);
  // The moves sent so far are planned under the limits before this change.
  limits_changed_ = true;
}

void Estimator::claim_cornering(Cornering cornering, std::optional<Firmware> firmware) {
  Machine &limits = machine();
  // The first cornering command decides the firmware's rule, unless the caller's profile has.
  if (firmware && limits.firmware_source > Source::File) {
    limits.firmware = *firmware;
    limits.firmware_source = Source::File;
    apply_firmware_defaults(limits);
    limits_changed_ = true;
  }
  if (limits.cornering_source > Source::File) {
    limits.cornering = cornering;
    limits.cornering_source = Source::File;
    limits_changed_ = true;
  }
}

void Timekeeper::operator()(const PlanChunk &chunk) {
  const Machine *next_machine = chunk.machines.data();
  for (const PlanEvent &event : chunk.events) {
    switch (event.kind) {
    case PlanEvent::Kind::Move:
      tags_.push_back(event.tag());
      planner_.push(event.move, machine_, times_);
      break;
    case PlanEvent::Kind::Limits:
      // The moves queued so far are planned under the limits before this change.
      planner_.settle(times_);
      machine_ = *next_machine++;
      break;
    case PlanEvent::Kind::Flush:
      planner_.flush(times_);
      break;
    case PlanEvent::Kind::Dwell:
      planner_.flush(times_);
      drain();
      account(event.tag(), event.dwell_s);
      break;
    }
    if (!times_.empty())
      drain();
  }
}

void Timekeeper::drain() {
  for (double seconds : times_)
    account(tags_[tag_head_++], seconds);
  times_.clear();
  if (tag_head_ == tags_.size()) {
    tags_.clear();
    tag_head_ = 0;
  } else if (tag_head_ > 4096 && tag_head_ * 2 > tags_.size()) {
    tags_.erase(tags_.begin(), tags_.begin() + static_cast<ptrdiff_t>(tag_head_));
    tag_head_ = 0;
  }
}

void Timekeeper::account(const Tag &tag, double seconds) {
  add_time(total, tag.activity, seconds, tag.counts_move);
  if (tag.feature >= features.size())
    features.resize(tag.feature + 1);
  add_time(features[tag.feature], tag.activity, seconds, tag.counts_move);
  if (tag.activity != Activity::Printing) {
    // Time between extrusions belongs to the layer whose marker came before it; without
    // markers, to the layer of the next extrusion.
    if (!marker_layers.empty() && marker_layers.back().marker_seq == tag.marker_seq)
      add_time(marker_layers.back().time, tag.activity, seconds, tag.counts_move);
    else
      add_time(pending_marker, tag.activity, seconds, tag.counts_move);
    add_time(pending_z, tag.activity, seconds, tag.counts_move);
    return;
  }
  if (marker_layers.empty() || marker_layers.back().marker_seq != tag.marker_seq) {
    double z = std::isfinite(tag.layer_z_mm) ? tag.layer_z_mm : tag.z_mm;
    marker_layers.push_back(LayerAccount{tag.marker_seq, z, pending_marker});
    pending_marker = TimeSplit{};
  }
  add_time(marker_layers.back().time, tag.activity, seconds, tag.counts_move);
  // Layers by Z are cut where the parser cuts them (frontend/gcode/layer_cut.h); a layer's Z is
  // the highest its extrusions end at.
  // Only extrusions cut layers: the Z of other moves is never turned into micrometres.
  int64_t to_z_um = mm_to_um(tag.z_mm).value_or(0);
  int64_t from_z_um = mm_to_um(tag.from_z_mm).value_or(to_z_um);
  if (z_cut_.begins_layer(from_z_um, to_z_um) || z_layers.empty())
    z_layers.push_back(LayerAccount{0, tag.z_mm, TimeSplit{}});
  LayerAccount &z_layer = z_layers.back();
  z_layer.z_mm = std::max(z_layer.z_mm, tag.z_mm);
  if (pending_z.moves > 0 || pending_z.total_s() > 0) {
    z_layer.time.add(pending_z);
    pending_z = TimeSplit{};
  }
  add_time(z_layers.back().time, tag.activity, seconds, tag.counts_move);
}

uint32_t Estimator::feature_index(std::string_view name) {
  auto found = feature_rows_.find(name);
  if (found != feature_rows_.end())
    return found->second;
  // Past this many names the rest share one row: a file cannot grow the table without bound.
  if (features_.size() > kMaxFeatures) {
    if (overflow_feature_ == 0) {
      features_.push_back(FeatureTime{std::string(kOtherRoles), TimeSplit{}});
      overflow_feature_ = static_cast<uint32_t>(features_.size() - 1);
    }
    return overflow_feature_;
  }
  features_.push_back(FeatureTime{std::string(name), TimeSplit{}});
  auto index = static_cast<uint32_t>(features_.size() - 1);
  feature_rows_.emplace(std::string(name), index);
  return index;
}

EstimateReport Estimator::finish() {
  Timekeeper &kept = timekeeper_;
  EstimateReport report;
  // Time after the last extrusion joins the last layer.
  for (auto [layers, pending] : {std::pair{&kept.marker_layers, &kept.pending_marker},
                                 std::pair{&kept.z_layers, &kept.pending_z}}) {
    if (layers->empty() && (pending->total_s() > 0 || pending->moves > 0))
      layers->push_back(LayerAccount{0, position_[2], TimeSplit{}});
    if (!layers->empty())
      layers->back().time.add(*pending);
  }
  report.layers_by_markers = marker_seq_ > 0;
  for (const LayerAccount &layer : report.layers_by_markers ? kept.marker_layers : kept.z_layers)
    report.layers.push_back(LayerTime{layer.z_mm, layer.time});
  report.total = kept.total;
  for (size_t i = 0; i < features_.size() && i < kept.features.size(); ++i)
    features_[i].time = kept.features[i];
  report.features = std::move(features_);
  report.waits_not_timed = waits_;
  for (const auto &[command, count] : untimed_)
    report.untimed_commands.push_back(UntimedCount{command, count});
  report.machine = snapshot_ ? *snapshot_ : machine();
  report.field_changes = field_changes_;
  report.slicer = config_.info();
  report.lines = lines_;
  report.arcs = arcs_;
  report.ignored_values = ignored_;
  report.overridden_by_profile = overridden_;
  return report;
}

void write_split(json::Writer &writer, const TimeSplit &split) {
  writer.member("total_s", split.total_s());
  writer.key("activities_s");
  writer.begin_object();
  for (size_t i = 0; i < kActivityCount; ++i)
    writer.member(kActivityNames[i], split.seconds[i]);
  writer.end_object();
  writer.member("moves", split.moves);
}

} // namespace

double TimeSplit::total_s() const {
  double total = 0.0;
  for (double s : seconds)
    total += s;
  return total;
}

void TimeSplit::add(const TimeSplit &other) {
  for (size_t i = 0; i < kActivityCount; ++i)
    seconds[i] += other.seconds[i];
  moves += other.moves;
}

EstimateReport estimate(std::string_view text, const EstimateOptions &options) {
  return Estimator(text, options).run();
}

std::optional<SlicerComparison> compare_with_slicer(const EstimateReport &report) {
  const SlicerInfo &slicer = report.slicer;
  if (slicer.model_estimate_s) {
    double machine_code_s = 0.0;
    for (const FeatureTime &feature : report.features)
      if (feature.name == kMachineCodeFeature)
        machine_code_s += feature.time.total_s();
    return SlicerComparison{true, report.total.total_s() - machine_code_s,
                            *slicer.model_estimate_s};
  }
  if (slicer.estimate_s)
    return SlicerComparison{false, report.total.total_s(), *slicer.estimate_s};
  return std::nullopt;
}

void write_estimate(json::Writer &writer, const EstimateReport &report) {
  writer.begin_object();
  write_split(writer, report.total);
  writer.member("waits_not_timed", report.waits_not_timed);
  writer.key("untimed_commands");
  writer.begin_object();
  for (const UntimedCount &untimed : report.untimed_commands)
    writer.member(untimed.command, untimed.count);
  writer.end_object();

  writer.member("layers_by", report.layers_by_markers ? "markers" : "z");
  writer.key("layers");
  writer.begin_array();
  for (size_t i = 0; i < report.layers.size(); ++i) {
    writer.begin_object();
    writer.member("index", static_cast<uint64_t>(i));
    writer.member("z_mm", report.layers[i].z_mm);
    write_split(writer, report.layers[i].time);
    writer.end_object();
  }
  writer.end_array();

  writer.key("features");
  writer.begin_array();
  for (const FeatureTime &feature : report.features) {
    writer.begin_object();
    writer.key("name");
    if (feature.name)
      writer.value(*feature.name);
    else
      writer.null();
    write_split(writer, feature.time);
    writer.end_object();
  }
  writer.end_array();

  writer.key("slicer");
  writer.begin_object();
  writer.member("name", report.slicer.slicer);
  writer.member("printer_model", report.slicer.printer_model);
  writer.key("estimate_s");
  if (report.slicer.estimate_s)
    writer.value(*report.slicer.estimate_s);
  else
    writer.null();
  writer.member("estimate_text", report.slicer.estimate_text);
  writer.key("model_estimate_s");
  if (report.slicer.model_estimate_s)
    writer.value(*report.slicer.model_estimate_s);
  else
    writer.null();
  // tolm's time over the slicer's, less one: like for like, and total against total.
  const std::optional<SlicerComparison> compared = compare_with_slicer(report);
  writer.key("compared_to");
  if (compared)
    writer.value(compared->basis());
  else
    writer.null();
  writer.key("difference");
  if (compared && compared->slicer_s > 0)
    writer.value(compared->tolm_s / compared->slicer_s - 1.0);
  else
    writer.null();
  writer.key("total_difference");
  if (report.slicer.estimate_s && *report.slicer.estimate_s > 0)
    writer.value(report.total.total_s() / *report.slicer.estimate_s - 1.0);
  else
    writer.null();
  writer.key("print_extents_mm");
  if (report.slicer.extents_mm) {
    writer.begin_array();
    for (double v : *report.slicer.extents_mm)
      writer.value(v);
    writer.end_array();
  } else {
    writer.null();
  }
  writer.end_object();

  writer.key("machine");
  write_machine(writer, report.machine, report.field_changes);

  writer.key("counts");
  writer.begin_object();
  writer.member("lines", report.lines);
  writer.member("arcs", report.arcs);
  writer.member("ignored_values", report.ignored_values);
  writer.member("overridden_by_profile", report.overridden_by_profile);
  writer.end_object();
  writer.end_object();
}

} // namespace tolm::estimate
