#include "estimate/planner.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace tolm::estimate {
namespace {

constexpr size_t kX = 0, kY = 1, kZ = 2, kE = 3;
/// Marlin 2's MINIMUM_PLANNER_SPEED (Configuration_adv.h), mm/s.
constexpr double kMinimumPlannerSpeed = 0.05;
/// Prusa-Firmware's `previous_nominal_speed > 0.0001f` test of a usable previous move.
constexpr double kMinPreviousNominal = 1e-4;
/// The largest ring this planner keeps (`planner_blocks` is at most this); a power of two.
constexpr size_t kRingCapacity = 4096;
static_assert((kRingCapacity & (kRingCapacity - 1)) == 0);
/// klippy's LOOKAHEAD_FLUSH_TIME and BUFFER_TIME_HIGH (toolhead.py), s.
constexpr double kKlipperLookaheadFlushS = 0.250;
constexpr double kKlipperBufferHighS = 2.0;
/// klippy's acceleration of extrude-only moves before the extruder limits them.
constexpr double kKlipperExtrudeOnlyAccel = 99999999.9;
/// Beyond this many queued moves Klipper's queue is run to a stop, which bounds memory.
constexpr size_t kKlipperMaxQueued = size_t{1} << 20;

double square(double v) { return v * v; }

/// Above this a double's square is a normal double, whose square root gives the double back.
constexpr double kSmallestExactSquareRoot = 1e-150;

double xyz_length(const double *d) {
  return std::sqrt(square(d[kX]) + square(d[kY]) + square(d[kZ]));
}

double norm4(const double *d) {
  return std::sqrt(square(d[kX]) + square(d[kY]) + square(d[kZ]) + square(d[kE]));
}

// The angle a path turns by at a junction, acos(-cos_theta), with the MinMax polynomial Marlin's
// planner uses for it (W. R. Franklin's asin approximation; error within 0.033 rad).
double turn_angle(double cos_theta) {
  double sign = cos_theta < 0 ? -1.0 : 1.0;
  double t = sign * cos_theta;
  double asin_t =
      0.032843707 +
      t * (-1.451838349 +
           t * (29.66153956 +
                t * (-131.1123477 + t * (262.8130562 + t * (-242.7199627 + t * 84.31466202)))));
  return std::numbers::pi / 2 + sign * asin_t;
}

// The signed jerk of one axis across a junction, as Marlin and Prusa-Firmware compute it: the
// velocity difference when the axis keeps its direction, the larger speed when it reverses.
double axis_jerk(double v_exit, double v_entry) {
  if (v_exit > v_entry)
    return (v_entry > 0 || v_exit < 0) ? v_exit - v_entry : std::max(v_exit, -v_entry);
  return (v_entry < 0 || v_exit > 0) ? v_entry - v_exit : std::max(-v_exit, v_entry);
}

} // namespace

double trapezoid_time_s(double length_mm, double entry, double exit, double nominal, double accel) {
  if (!(length_mm > 0) || !(nominal > 0))
    return 0.0;
  if (!(accel > 0) || !std::isfinite(accel))
    return length_mm / nominal;
  entry = std::clamp(entry, 0.0, nominal);
  exit = std::clamp(exit, 0.0, nominal);
  // An exit no faster than the entry is always within reach (sqrt(entry * entry) is entry
  // itself while the square is a normal double), so its square root need not be taken.
  if (exit > entry || entry < kSmallestExactSquareRoot)
    exit = std::min(exit, std::sqrt(square(entry) + 2.0 * accel * length_mm));
  double slow_down = square(entry) - square(exit);
  if (slow_down > 2.0 * accel * length_mm)
    return (entry - std::sqrt(square(entry) - 2.0 * accel * length_mm)) / accel;
  double accel_mm = (square(nominal) - square(entry)) / (2.0 * accel);
  double decel_mm = (square(nominal) - square(exit)) / (2.0 * accel);
  if (accel_mm + decel_mm <= length_mm)
    return (nominal - entry) / accel + (nominal - exit) / accel +
           (length_mm - accel_mm - decel_mm) / nominal;
  double peak = std::sqrt((2.0 * accel * length_mm + square(entry) + square(exit)) * 0.5);
  return (peak - entry) / accel + (peak - exit) / accel;
}

void Planner::push(const PlannedMove &move, const Machine &machine, std::vector<double> &times_s) {
  if (machine_ != &machine) {
    settle(times_s);
    machine_ = &machine;
  }
  pending_.push_back(move);
  if (pending_.size() == kBatchMoves)
    settle(times_s);
}

void Planner::settle(std::vector<double> &times_s) {
  if (pending_.empty())
    return;
  const Machine &machine = *machine_;
  if (mode_ && *mode_ != machine.cornering)
    run_out(times_s);
  mode_ = machine.cornering;
  if (*mode_ == Cornering::SquareCornerVelocity) {
    for (const PlannedMove &move : pending_)
      push_klipper(move, machine, times_s);
  } else {
    push_ring(machine, times_s);
  }
  pending_.clear();
}

void Planner::flush(std::vector<double> &times_s) {
  settle(times_s);
  run_out(times_s);
}

void Planner::run_out(std::vector<double> &times_s) {
  while (ring_count_ > 0)
    commit_oldest();
  time_commits(times_s);
  fixed_entry_sqr_.reset();
  if (klipper_head_ < klipper_.size())
    flush_klipper(false, times_s);
  klipper_.clear();
  klipper_head_ = 0;
  junction_flush_s_ = kKlipperBufferHighS;
  previous_ = Previous{};
}

void Planner::time_commits(std::vector<double> &times_s) {
  for (const Commit &commit : commits_)
    times_s.push_back(trapezoid_time_s(commit.length_mm, commit.entry, commit.exit, commit.nominal,
                                       commit.accel));
  commits_.clear();
}

void Planner::prepare(const PlannedMove &move, const Machine &machine, Prepared &out) const {
  const double *d = move.delta_mm;
  double xyz = xyz_length(d);
  bool has_xyz = xyz > kMinXyzMm;
  double length = has_xyz ? xyz : std::fabs(d[kE]);
  bool extruding = d[kE] != 0.0;
  bool printing = has_xyz && d[kE] > 0.0;

  double speed = move.speed_mm_s;
  if (has_xyz)
    speed = std::min(speed, machine.get(printing ? Field::MaxPrintSpeed : Field::MaxTravelSpeed));
  speed = std::max(speed,
                   machine.get(extruding ? Field::MinExtrudeFeedrate : Field::MinTravelFeedrate));
  // A subnormal speed would take an infinite time: as slow as the planner goes instead.
  if (!(speed >= std::numeric_limits<double>::min()))
    speed = kMinimumPlannerSpeed;

  // Each axis's share of the move, its speed at the commanded speed, then every speed scaled
  // until no axis exceeds its maximum feedrate.
  double inverse_length = 1.0 / length;
  double share[4];
  double *axis_speed = out.axis_speed;
  double factor = 1.0;
  for (size_t i = 0; i < 4; ++i) {
    share[i] = std::fabs(d[i]) * inverse_length;
    axis_speed[i] = d[i] * inverse_length * speed;
    double cap = machine.get(kMaxFeedrate[i]);
    if (share[i] * speed > cap)
      factor = std::min(factor, cap / (share[i] * speed));
  }
  double nominal = speed * factor;
  for (size_t i = 0; i < 4; ++i)
    axis_speed[i] *= factor;

  double accel;
  if (!has_xyz) {
    accel = machine.get(Field::RetractAccel);
  } else {
    accel = machine.get(extruding ? Field::PrintAccel : Field::TravelAccel);
    for (size_t i = 0; i < 4; ++i)
      if (accel * share[i] > machine.get(kMaxAccel[i]))
        accel = machine.get(kMaxAccel[i]) / share[i];
  }
  out.length_mm = length;
  out.nominal = nominal;
  out.accel = accel;
  out.printing = printing;

  switch (*mode_) {
  case Cornering::Jerk: {
    // The safe speed: the speed from which every axis may stop at once. Marlin 1.x and
    // Prusa-Firmware set it to the first limited axis's jerk itself; Marlin 2 scales it.
    bool legacy = machine.firmware == Firmware::Marlin;
    double safe = nominal;
    bool limited = false;
    for (size_t i = 0; i < 4; ++i) {
      double jerk = std::fabs(axis_speed[i]);
      double max_jerk = machine.get(kJerk[i]);
      if (jerk <= max_jerk)
        continue;
      if (limited) {
        double scaled = max_jerk * nominal;
        if (jerk * safe > scaled)
          safe = scaled / jerk;
      } else {
        safe = legacy ? max_jerk : safe * max_jerk / jerk;
        limited = true;
      }
    }
    out.safe_speed = safe;
    break;
  }
  case Cornering::JunctionDeviation: {
    double inverse_scale = extruding ? 1.0 / norm4(d) : inverse_length;
    for (size_t i = 0; i < 4; ++i)
      out.unit[i] = d[i] * inverse_scale;
    break;
  }
  case Cornering::InstantSpeedChange:
  case Cornering::SquareCornerVelocity:
    for (size_t i = 0; i < 4; ++i)
      out.unit[i] = d[i] * inverse_length;
    out.xy_moving = d[kX] != 0.0 || d[kY] != 0.0;
    break;
  }
}

void Planner::push_ring(const Machine &machine, std::vector<double> &times_s) {
  size_t capacity = static_cast<size_t>(
      std::clamp(machine.get(Field::PlannerBlocks), 2.0, static_cast<double>(kRingCapacity)));
  if (ring_.size() < capacity)
    grow_ring(std::bit_ceil(capacity));
  // Each move's own part first, over the whole batch: the moves' square roots and divisions
  // do not wait for one another.
  prepared_.resize(pending_.size());
  for (size_t k = 0; k < pending_.size(); ++k)
    prepare(pending_[k], machine, prepared_[k]);
  // Then each junction, which needs only the move before; then the queue, in stream order.
  for (Prepared &move : prepared_)
    join(move, machine);
  for (const Prepared &move : prepared_)
    enqueue(move, capacity);
  time_commits(times_s);
}

void Planner::join(Prepared &move, const Machine &machine) {
  const double length = move.length_mm;
  const double nominal = move.nominal;
  const double accel = move.accel;
  const double *axis_speed = move.axis_speed;
  const bool printing = move.printing;

  double max_entry_sqr = 0.0;
  double stop = 0.0;
  Previous &prev = previous_;
  bool joined = prev.present && prev.nominal > kMinPreviousNominal;
  switch (*mode_) {
  case Cornering::Jerk: {
    bool legacy = machine.firmware == Firmware::Marlin;
    double safe = move.safe_speed;
    double junction = safe;
    if (joined) {
      junction = std::min(nominal, prev.nominal);
      double exit_scale = junction / prev.nominal;
      double v_factor = 1.0;
      bool limited = false;
      for (size_t i = 0; i < 4; ++i) {
        double v_exit = prev.speed[i] * exit_scale;
        double v_entry = axis_speed[i];
        if (limited) {
          v_exit *= v_factor;
          v_entry *= v_factor;
        }
        double jerk = axis_jerk(v_exit, v_entry);
        double max_jerk = machine.get(kJerk[i]);
        if (jerk > max_jerk) {
          v_factor *= max_jerk / jerk;
          limited = true;
        }
      }
      if (limited)
        junction *= v_factor;
      // Not coasting: both moves could start and stop at their safe speeds anyway.
      double threshold = junction * 0.99;
      if (prev.safe_speed > threshold && safe > threshold)
        junction = safe;
    }
    max_entry_sqr = square(junction);
    stop = legacy ? safe : kMinimumPlannerSpeed;
    prev.safe_speed = safe;
    break;
  }
  case Cornering::JunctionDeviation: {
    const double *unit = move.unit;
    double junction_sqr = square(kMinimumPlannerSpeed);
    if (joined) {
      double cos_theta = 0.0;
      for (size_t i = 0; i < 4; ++i)
        cos_theta -= prev.unit[i] * unit[i];
      if (cos_theta <= 0.999999) {
        double junction_unit[4];
        for (size_t i = 0; i < 4; ++i)
          junction_unit[i] = unit[i] - prev.unit[i];
        double inverse_norm = 1.0 / norm4(junction_unit);
        double junction_accel = accel;
        for (size_t i = 0; i < 4; ++i) {
          double component = std::fabs(junction_unit[i]) * inverse_norm;
          if (component > 0 && junction_accel * component > machine.get(kMaxAccel[i]))
            junction_accel = machine.get(kMaxAccel[i]) / component;
        }
        cos_theta = std::max(cos_theta, -0.999999);
        double sin_half = std::sqrt(0.5 * (1.0 - cos_theta));
        junction_sqr =
            junction_accel * machine.get(Field::JunctionDeviation) * sin_half / (1.0 - sin_half);
        // JD_HANDLE_SMALL_SEGMENTS: a short move turning by less than 45° follows an arc.
        if (length < 1.0 && cos_theta < -0.7071067812) {
          double turn = turn_angle(cos_theta);
          if (turn > 0)
            junction_sqr = std::min(junction_sqr, length * junction_accel / turn);
        }
      }
      junction_sqr = std::min({junction_sqr, square(nominal), square(prev.nominal)});
    }
    junction_sqr = std::max(junction_sqr, square(kMinimumPlannerSpeed));
    max_entry_sqr = junction_sqr;
    stop = kMinimumPlannerSpeed;
    std::memcpy(prev.unit, unit, 4 * sizeof(double));
    break;
  }
  case Cornering::InstantSpeedChange:
  case Cornering::SquareCornerVelocity: {
    const double *direction = move.unit;
    bool xy_moving = move.xy_moving;
    if (joined && prev.printing == printing && prev.xy_moving == xy_moving) {
      double junction = std::min(nominal, prev.nominal);
      for (size_t i = 0; i < 4; ++i) {
        double change = std::fabs(prev.unit[i] - direction[i]);
        if (change * junction > machine.get(kJerk[i]))
          junction = machine.get(kJerk[i]) / change;
      }
      max_entry_sqr = square(junction);
    }
    stop = 0.0;
    std::memcpy(prev.unit, direction, 4 * sizeof(double));
    prev.printing = printing;
    prev.xy_moving = xy_moving;
    break;
  }
  }
  prev.present = true;
  prev.nominal = nominal;
  std::memcpy(prev.speed, axis_speed, 4 * sizeof(double));
  move.max_entry_sqr = max_entry_sqr;
  move.stop = stop;
}

void Planner::enqueue(const Prepared &move, size_t capacity) {
  const double length = move.length_mm;
  const double accel = move.accel;
  ring_at(ring_count_) =
      Block{length,           move.nominal, accel, move.max_entry_sqr, 0.0, 2.0 * accel * length,
            square(move.stop)};
  ++ring_count_;

  // Reverse pass: the newest move must be able to stop; raise or lower entry speeds back
  // through the queue until one no longer changes.
  size_t newest = ring_count_ - 1;
  size_t first = fixed_entry_sqr_ ? 1 : 0;
  double next_entry_sqr = ring_at(newest).stop_sqr;
  for (size_t i = newest + 1; i-- > first;) {
    Block &block = ring_at(i);
    double entry_sqr = std::min(block.max_entry_sqr, next_entry_sqr + block.change_sqr);
    if (i != newest && entry_sqr == block.entry_sqr)
      break;
    block.entry_sqr = entry_sqr;
    next_entry_sqr = entry_sqr;
  }

  while (ring_count_ >= capacity)
    commit_oldest();
}

void Planner::grow_ring(size_t size) {
  // The ring holds as many blocks as the machine plans over, not the most any machine could:
  // a fresh planner then touches a few pages, not hundreds of kilobytes.
  std::vector<Block> grown(size);
  for (size_t i = 0; i < ring_count_; ++i)
    grown[i] = ring_at(i);
  ring_ = std::move(grown);
  ring_mask_ = ring_.size() - 1;
  ring_head_ = 0;
}

void Planner::commit_oldest() {
  Block &block = ring_at(0);
  double entry_sqr = fixed_entry_sqr_.value_or(block.entry_sqr);
  double entry = fixed_entry_sqr_ ? fixed_entry_ : std::sqrt(entry_sqr);
  double exit_sqr = ring_count_ > 1 ? ring_at(1).entry_sqr : block.stop_sqr;
  exit_sqr = std::min(exit_sqr, entry_sqr + block.change_sqr);
  double exit = std::sqrt(exit_sqr);
  commits_.push_back(Commit{block.length_mm, entry, exit, block.nominal, block.accel});
  ring_head_ = (ring_head_ + 1) & ring_mask_;
  --ring_count_;
  if (ring_count_ > 0) {
    ring_at(0).entry_sqr = exit_sqr;
    fixed_entry_sqr_ = exit_sqr;
    fixed_entry_ = exit;
  } else {
    fixed_entry_sqr_.reset();
  }
}

void Planner::push_klipper(const PlannedMove &move, const Machine &machine,
                           std::vector<double> &times_s) {
  const double *d = move.delta_mm;
  KlipperMove m{};
  double max_accel = machine.get(Field::PrintAccel);
  double velocity_cap =
      std::min(machine.get(Field::MaxFeedrateX), machine.get(Field::MaxFeedrateY));
  double speed = move.speed_mm_s;
  bool has_xyz = xyz_length(d) > kMinXyzMm;
  if (has_xyz)
    speed = std::min(speed, machine.get(d[kE] > 0 ? Field::MaxPrintSpeed : Field::MaxTravelSpeed));
  // A subnormal speed would take an infinite time: as slow as the planner goes instead.
  if (!(speed >= std::numeric_limits<double>::min()))
    speed = kMinimumPlannerSpeed;
  double velocity = std::min(speed, velocity_cap);
  m.accel = max_accel;
  m.kinematic = has_xyz;
  m.move_d = xyz_length(d);
  if (!m.kinematic) {
    m.move_d = std::fabs(d[kE]);
    m.accel = kKlipperExtrudeOnlyAccel;
    velocity = speed;
  }
  for (size_t i = 0; i < 4; ++i)
    m.axes_r[i] = m.kinematic || i == kE ? d[i] / m.move_d : 0.0;
  m.junction_deviation =
      square(machine.get(Field::SquareCornerVelocity)) * (std::sqrt(2.0) - 1.0) / max_accel;
  m.max_cruise_v2 = square(velocity);
  m.min_move_t = m.move_d / velocity;
  m.delta_v2 = 2.0 * m.move_d * m.accel;
  m.smooth_delta_v2 = 2.0 * m.move_d * max_accel * (1.0 - machine.get(Field::MinimumCruiseRatio));
  auto limit_speed = [&](double limit_speed_mm_s, double limit_accel) {
    if (square(limit_speed_mm_s) < m.max_cruise_v2) {
      m.max_cruise_v2 = square(limit_speed_mm_s);
      m.min_move_t = m.move_d / limit_speed_mm_s;
    }
    m.accel = std::min(m.accel, limit_accel);
    m.delta_v2 = 2.0 * m.move_d * m.accel;
    m.smooth_delta_v2 = std::min(m.smooth_delta_v2, m.delta_v2);
  };
  // The cartesian kinematics limit Z; the extruder limits extrude-only moves.
  if (m.kinematic && d[kZ] != 0.0) {
    double z_ratio = m.move_d / std::fabs(d[kZ]);
    limit_speed(machine.get(Field::MaxFeedrateZ) * z_ratio,
                machine.get(Field::MaxAccelZ) * z_ratio);
  }
  if (!m.kinematic)
    limit_speed(machine.get(Field::MaxFeedrateE), machine.get(Field::MaxAccelE));

  bool has_previous = klipper_head_ < klipper_.size();
  if (has_previous) {
    const KlipperMove &prev = klipper_.back();
    if (m.kinematic && prev.kinematic) {
      double diff_r = m.axes_r[kE] - prev.axes_r[kE];
      double extruder_v2 =
          diff_r != 0.0 ? square(machine.get(Field::JerkE) / std::fabs(diff_r)) : m.max_cruise_v2;
      double max_start_v2 = std::min(
          {m.max_cruise_v2, prev.max_cruise_v2, prev.max_start_v2 + prev.delta_v2, extruder_v2});
      double cos_theta = -(m.axes_r[kX] * prev.axes_r[kX] + m.axes_r[kY] * prev.axes_r[kY] +
                           m.axes_r[kZ] * prev.axes_r[kZ]);
      double sin_half = std::sqrt(std::max(0.5 * (1.0 - cos_theta), 0.0));
      double cos_half = std::sqrt(std::max(0.5 * (1.0 + cos_theta), 0.0));
      double one_minus_sin = 1.0 - sin_half;
      if (one_minus_sin > 0.0 && cos_half > 0.0) {
        double r_jd = sin_half / one_minus_sin;
        double quarter_tan = 0.25 * sin_half / cos_half;
        max_start_v2 = std::min({max_start_v2, r_jd * m.junction_deviation * m.accel,
                                 r_jd * prev.junction_deviation * prev.accel,
                                 m.delta_v2 * quarter_tan, prev.delta_v2 * quarter_tan});
      }
      m.max_start_v2 = max_start_v2;
      m.max_smoothed_v2 = std::min(max_start_v2, prev.max_smoothed_v2 + prev.smooth_delta_v2);
    }
  }
  klipper_.push_back(m);
  if (!has_previous)
    return;
  junction_flush_s_ -= m.min_move_t;
  if (junction_flush_s_ <= 0.0)
    flush_klipper(true, times_s);
  if (klipper_.size() - klipper_head_ > kKlipperMaxQueued)
    flush_klipper(false, times_s);
}

void Planner::flush_klipper(bool lazy, std::vector<double> &times_s) {
  junction_flush_s_ = kKlipperLookaheadFlushS;
  auto set_junction = [](KlipperMove &m, double start_v2, double cruise_v2, double end_v2) {
    double half_inv_accel = 0.5 / m.accel;
    double accel_d = (cruise_v2 - start_v2) * half_inv_accel;
    double decel_d = (cruise_v2 - end_v2) * half_inv_accel;
    double cruise_d = m.move_d - accel_d - decel_d;
    double start_v = std::sqrt(start_v2), cruise_v = std::sqrt(cruise_v2),
           end_v = std::sqrt(end_v2);
    m.time_s = accel_d / ((start_v + cruise_v) * 0.5) + cruise_d / cruise_v +
               decel_d / ((end_v + cruise_v) * 0.5);
  };
  std::vector<DelayedMove> &delayed = delayed_;
  delayed.clear();
  KlipperMove *queue = klipper_.data() + klipper_head_;
  size_t count = klipper_.size() - klipper_head_;
  bool update_flush_count = lazy;
  size_t flush_count = count;
  double next_end_v2 = 0.0, next_smoothed_v2 = 0.0, peak_cruise_v2 = 0.0;
  for (size_t i = count; i-- > 0;) {
    KlipperMove &m = queue[i];
    double reachable_start_v2 = next_end_v2 + m.delta_v2;
    double start_v2 = std::min(m.max_start_v2, reachable_start_v2);
    double reachable_smoothed_v2 = next_smoothed_v2 + m.smooth_delta_v2;
    double smoothed_v2 = std::min(m.max_smoothed_v2, reachable_smoothed_v2);
    if (smoothed_v2 < reachable_smoothed_v2) {
      // This move can accelerate.
      if (smoothed_v2 + m.smooth_delta_v2 > next_smoothed_v2 || !delayed.empty()) {
        // It can decelerate, or it is a full acceleration after a full deceleration.
        if (update_flush_count && peak_cruise_v2 != 0.0) {
          flush_count = i;
          update_flush_count = false;
        }
        peak_cruise_v2 = std::min(m.max_cruise_v2, (smoothed_v2 + reachable_smoothed_v2) * 0.5);
        if (!delayed.empty()) {
          if (!update_flush_count && i < flush_count) {
            double cruise_v2 = peak_cruise_v2;
            for (size_t k = delayed.size(); k-- > 0;) {
              cruise_v2 = std::min(cruise_v2, delayed[k].start_v2);
              set_junction(queue[delayed[k].index], std::min(delayed[k].start_v2, cruise_v2),
                           cruise_v2, std::min(delayed[k].end_v2, cruise_v2));
            }
          }
          delayed.clear();
        }
      }
      if (!update_flush_count && i < flush_count) {
        double cruise_v2 =
            std::min({(start_v2 + reachable_start_v2) * 0.5, m.max_cruise_v2, peak_cruise_v2});
        set_junction(m, std::min(start_v2, cruise_v2), cruise_v2, std::min(next_end_v2, cruise_v2));
      }
    } else {
      // Its cruise speed waits until the peak of this acceleration is known.
      delayed.push_back({i, start_v2, next_end_v2});
    }
    next_end_v2 = start_v2;
    next_smoothed_v2 = smoothed_v2;
  }
  if (update_flush_count || flush_count == 0)
    return;
  // Moves still waiting for a peak at the start of a full flush cruise at their own limits.
  for (const DelayedMove &wait : delayed)
    if (wait.index < flush_count) {
      KlipperMove &m = queue[wait.index];
      double cruise_v2 = std::min(m.max_cruise_v2, wait.start_v2 + m.delta_v2);
      set_junction(m, std::min(wait.start_v2, cruise_v2), cruise_v2,
                   std::min(wait.end_v2, cruise_v2));
    }
  for (size_t i = 0; i < flush_count; ++i)
    times_s.push_back(queue[i].time_s);
  klipper_head_ += flush_count;
  if (klipper_head_ == klipper_.size()) {
    klipper_.clear();
    klipper_head_ = 0;
  } else if (klipper_head_ > 4096 && klipper_head_ * 2 > klipper_.size()) {
    klipper_.erase(klipper_.begin(), klipper_.begin() + static_cast<ptrdiff_t>(klipper_head_));
    klipper_head_ = 0;
  }
}

} // namespace tolm::estimate
