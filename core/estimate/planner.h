// The motion planner: how printer firmware turns a stream of straight moves into trapezoidal
// velocity profiles, and how long each move takes.
//
// Every rule follows a published firmware:
// - Speed: the commanded feedrate, raised to the minimum feedrate (M205 S/T), then scaled down
//   until no axis exceeds its maximum feedrate (M203), as Marlin's `Planner::_populate_block`
//   and RepRapFirmware's `DDA::Init` do.
// - Acceleration: the print (M204 P), travel (M204 T) or retract (M204 R, E-only moves)
//   acceleration, lowered until no axis exceeds its maximum acceleration (M201) along the move:
//   a <= max_accel[i] * length / |delta[i]|, the millimetre form of Marlin's step-rate limit.
// - Corners: Marlin's classic jerk with its safe speed (Prusa-Firmware `plan_buffer_line`,
//   Marlin 1.1 and 2.0 to 2.1.2 `_populate_block`), Marlin 2's junction deviation with
//   JD_HANDLE_SMALL_SEGMENTS, RepRapFirmware's per-drive instantaneous speed change
//   (`DDA::MatchSpeeds`, junctions only between two printing or two non-printing moves) or
//   Klipper's square corner velocity (`toolhead.py` `Move.calc_junction`, with the extruder's
//   instantaneous corner velocity and the minimum cruise ratio's smoothed look-ahead).
// - Look-ahead: Marlin and RepRapFirmware plan over their block ring (BLOCK_BUFFER_SIZE, the DDA
//   ring): when the ring is full the oldest move runs, its exit speed fixed by the plan of the
//   moves queued behind it; the newest move must be able to stop (at its jerk-limited safe
//   speed on Marlin 1.x and Prusa firmware, at MINIMUM_PLANNER_SPEED on Marlin 2, at rest on
//   RepRapFirmware). Klipper plans over its look-ahead queue and flushes lazily as
//   `LookAheadQueue.flush(lazy=True)` does, so its moves see the whole stream.
// Not modelled: step quantisation, S-curve acceleration, input shaping, pressure advance,
// Marlin's SLOWDOWN when the buffer drains and host or serial delays (the planner's queue is
// always full, as when printing from storage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "estimate/machine.h"

namespace tolm::estimate {

/// Below this an XYZ displacement is no displacement (the move is E-only).
inline constexpr double kMinXyzMm = 1e-6;

/// One straight move as the firmware receives it.
struct PlannedMove {
  /// Signed displacement of X, Y, Z and E in mm.
  double delta_mm[4] = {};
  /// Commanded speed in mm/s (F, speed factor applied).
  double speed_mm_s = 0.0;
};

/// Time in seconds of a trapezoidal profile over `length_mm` from `entry` to `exit` cruising at
/// most at `nominal` with acceleration `accel` (speeds in mm/s). An exit the move cannot slow
/// down to is reached as fast as the acceleration allows, then taken as an instant change.
double trapezoid_time_s(double length_mm, double entry, double exit, double nominal, double accel);

/// Plans moves in stream order and gives each move's time, in the same order, once its profile
/// can no longer change.
class Planner {
public:
  /// Queues a move (of non-zero length) planned under `machine`'s limits as they are when the
  /// planner next settles; appends the times of the moves that leave the queue to `times_s`.
  /// Moves are planned in batches: `machine` must not change before `settle` or `flush`.
  void push(const PlannedMove &move, const Machine &machine, std::vector<double> &times_s);
  /// Plans the moves pushed so far under the machine's current limits (before they change).
  void settle(std::vector<double> &times_s);
  /// Runs every queued move to a stop (a dwell, a wait, the end of the file).
  void flush(std::vector<double> &times_s);
  /// Moves queued and not yet timed.
  size_t pending() const { return pending_.size() + ring_count_ + klipper_.size() - klipper_head_; }

private:
  // A move in the Marlin / RepRapFirmware ring; speeds squared, as Marlin plans them.
  struct Block {
    double length_mm;
    double nominal;
    double accel;
    double max_entry_sqr;
    double entry_sqr;
    // 2 * accel * length: how much the squared speed can change over the move.
    double change_sqr;
    // The squared speed this move may end at when no move follows.
    double stop_sqr;
  };
  // A move in Klipper's look-ahead queue (the fields of klippy's `Move`).
  struct KlipperMove {
    double axes_r[4];
    double move_d;
    bool kinematic;
    double accel;
    double junction_deviation;
    double max_cruise_v2;
    double delta_v2;
    double max_start_v2;
    double max_smoothed_v2;
    double smooth_delta_v2;
    double min_move_t;
    double time_s;
  };
  // What the junction rules remember of the previous move.
  struct Previous {
    bool present = false;
    double nominal = 0.0;
    double speed[4] = {};
    double unit[4] = {};
    double safe_speed = 0.0;
    bool printing = false;
    bool xy_moving = false;
  };

  // What the ring's rules need of one move that does not depend on the moves before it.
  struct Prepared {
    double length_mm;
    double nominal;
    double accel;
    double axis_speed[4];
    // The unit vector (junction deviation) or direction (instantaneous speed change).
    double unit[4];
    // The jerk rule's safe speed.
    double safe_speed;
    bool printing;
    bool xy_moving;
    // Set by the junction with the move before: the largest squared entry speed, and the speed
    // it may end at when no move follows.
    double max_entry_sqr;
    double stop;
  };
  // A move leaving the ring: its trapezoid, timed after the batch.
  struct Commit {
    double length_mm;
    double entry;
    double exit;
    double nominal;
    double accel;
  };

  void run_out(std::vector<double> &times_s);
  void time_commits(std::vector<double> &times_s);
  void prepare(const PlannedMove &move, const Machine &machine, Prepared &out) const;
  void push_ring(const Machine &machine, std::vector<double> &times_s);
  void join(Prepared &move, const Machine &machine);
  void enqueue(const Prepared &move, size_t capacity);
  void grow_ring(size_t size);
  void commit_oldest();
  Block &ring_at(size_t i) { return ring_[(ring_head_ + i) & ring_mask_]; }

  // A move whose cruise speed waits for the peak of the acceleration before it (flush_klipper).
  struct DelayedMove {
    size_t index;
    double start_v2;
    double end_v2;
  };

  void push_klipper(const PlannedMove &move, const Machine &machine, std::vector<double> &times_s);
  void flush_klipper(bool lazy, std::vector<double> &times_s);

  // Moves pushed and not yet planned, under `machine_`. A batch is this many moves at most:
  // enough to plan several moves at once, few enough to stay in the first-level cache.
  static constexpr size_t kBatchMoves = 64;
  const Machine *machine_ = nullptr;
  std::vector<PlannedMove> pending_;
  std::vector<Prepared> prepared_;
  std::vector<Commit> commits_;

  std::optional<Cornering> mode_;
  Previous previous_;
  std::vector<Block> ring_;
  // ring_.size() - 1 (the size is a power of two).
  size_t ring_mask_ = 0;
  size_t ring_head_ = 0;
  size_t ring_count_ = 0;
  // The squared entry speed of the oldest queued move once the move before it has run.
  std::optional<double> fixed_entry_sqr_;
  // Its square root, taken when the move before ran (the same operation on the same value).
  double fixed_entry_ = 0.0;

  std::vector<KlipperMove> klipper_;
  size_t klipper_head_ = 0;
  // Reused by every flush: no allocation per flush.
  std::vector<DelayedMove> delayed_;
  // klippy's LookAheadQueue.junction_flush, starting at BUFFER_TIME_HIGH.
  double junction_flush_s_ = 2.0;
};

} // namespace tolm::estimate
