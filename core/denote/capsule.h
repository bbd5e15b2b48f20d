// The capsule rule: the cells whose centre lies within the bead radius plus half a cell diagonal
// of a segment. Every denotation (occupancy, deposit, volume, flow, travel collisions) draws
// through `for_each_capsule_run` (or `for_each_capsule_cell`, its cells one by one), so they all
// agree cell for cell.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>

#include "denote/cells.h"
#include "ir/geometry.h"
#include "parallel/interrupt.h"
#include "util/numeric.h"

namespace tolm::denote {

/// Half a cell diagonal per micron of resolution (sqrt(2) / 2).
inline constexpr double kHalfDiagonal = 0.7071067811865476;

/// The box of every cell.
inline constexpr CellBox kEveryCell{
    std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
    std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};

/// Rows and cells visited between two checks for an interrupt (a fraction of a millisecond).
inline constexpr uint64_t kCellsPerInterruptCheck = uint64_t{1} << 16;

/// The inclusive candidate window of a segment's capsule, in cell indices.
inline CellBox capsule_window(ir::Point a, ir::Point b, int64_t res, double r) {
  double reach = r + kHalfDiagonal * static_cast<double>(res);
  int64_t margin = saturating_i64(std::ceil(reach));
  return CellBox{
      floor_div(saturating_sub(std::min(a.x, b.x), margin), res),
      floor_div(saturating_add(std::max(a.x, b.x), margin), res),
      floor_div(saturating_sub(std::min(a.y, b.y), margin), res),
      floor_div(saturating_add(std::max(a.y, b.y), margin), res),
  };
}

/// Of one row of a capsule's cells: the columns outside [candidate_lo, candidate_hi] fail the
/// capsule test for certain, those inside [inside_lo, inside_hi] pass it for certain.
struct RowColumns {
  int64_t candidate_lo = std::numeric_limits<int64_t>::min();
  int64_t candidate_hi = std::numeric_limits<int64_t>::max();
  int64_t inside_lo = 0, inside_hi = -1;
  /// Whether the bounds hold; when not, the row is pruned by its band alone.
  bool trusted = false;
};

/// Bounds each row's crossing of a capsule in closed form. The row's points within a distance R
/// of the segment form one interval (the capsule is convex): the union of the two end discs and
/// of the band of the segment's line cut by the slab between its ends. The interval for a radius
/// a little below the reach holds only cells the test accepts, and the interval for a radius a
/// little above it holds every cell the test accepts: the margin exceeds the test's rounding
/// (bounded by `noise`), and each bound is moved by a bound on the rounding of the intervals and
/// of their columns (in for the sure columns, out for the candidates), which a segment whose
/// bound exceeds a quarter of a cell does not trust. Only a column whose centre lies within that
/// rounding of a crossing is left to the test, so nearly every row is decided in closed form.
class CapsuleRows {
public:
  /// `most_ey` bounds |yc - p0y| over the rows scanned.
  CapsuleRows(double p0x, double dx, double dy, double reach, double dres, double dhalf,
              double noise, double most_ey)
      : dx_(dx), dy_(dy), c_(dx * dx + dy * dy) {
    const double margin = 4 * noise + reach * 0x1p-40;
    inner_ = reach - margin;
    outer_ = reach + margin;
    inner2_ = inner_ * inner_;
    outer2_ = outer_ * outer_;
    const double root_c = std::sqrt(c_);
    inner_band_ = root_c * inner_;
    outer_band_ = root_c * outer_;
    inv_dx_ = dx > 0 ? 1 / dx : 0;
    inv_dy_ = dy != 0 ? 1 / dy : 0;
    inv_dres_ = 1 / dres;
    // Every column asked for lies within the window, a few cells from the segment.
    columns_fit_ = std::fabs(p0x) + std::fabs(dx) + 2 * outer_ + 2 * dres < 0x1p50;
    // The band's edge crossed first in a row, whichever way the segment leans.
    outer_lo_offset_ = dy > 0 ? -outer_band_ : outer_band_;
    inner_lo_offset_ = dy > 0 ? -inner_band_ : inner_band_;
    first_centre_ = p0x - dhalf;
    error_ = (std::fabs(p0x) + std::fabs(dx) + outer_) * 0x1p-46 + outer_ * 0x1p-24;
    if (dy != 0)
      error_ += (most_ey * std::fabs(dx) + outer_band_) * std::fabs(inv_dy_) * 0x1p-46;
    if (dx > 0)
      error_ += (c_ + most_ey * std::fabs(dy)) * inv_dx_ * 0x1p-46;
    // The rounding of `column_at` (an addition, a subtraction and a product with a rounded
    // inverse, a few ulps of the column's position), so that its columns are exact too.
    error_ += (std::fabs(p0x) + std::fabs(dx) + outer_ + dres) * 0x1p-50;
    usable_ = inner_ > 0 && std::isfinite(c_) && error_ <= dres * 0.25;
    // A bound on the rounding of a band crossing's position along the segment (its product with
    // the direction), where that position lies within the slab: the crossing's error times dx,
    // and a few ulps of the products.
    slab_error_ = error_ * std::fabs(dx) + (c_ + 2 * most_ey * std::fabs(dy)) * 0x1p-50;
  }

  // Inlined into the row loop, so that the bounds stay in registers.
  [[gnu::always_inline]] RowColumns columns(double ey) const {
    RowColumns out;
    if (!usable_)
      return out;
    const double error = error_;
    out.trusted = true;
    // A row whose crossings of the outer band's two edges lie within the slab, by more than
    // their rounding, is bounded by the band alone: the end discs lie within the band, and the
    // inner band's crossings lie between the outer ones. Most rows of a long segment are such.
    if (dy_ != 0) {
      const double cross = ey * dx_, along = ey * dy_;
      const double outer_lo = (cross + outer_lo_offset_) * inv_dy_,
                   outer_hi = (cross - outer_lo_offset_) * inv_dy_;
      if (outer_lo * dx_ + along >= slab_error_ && outer_hi * dx_ + along <= c_ - slab_error_) {
        const double inner_lo = (cross + inner_lo_offset_) * inv_dy_;
        const double inner_hi = (cross - inner_lo_offset_) * inv_dy_;
        out.candidate_lo = column_at(outer_lo - error, Round::up);
        out.candidate_hi = column_at(outer_hi + error, Round::down);
        out.inside_lo = column_within(out.candidate_lo, inner_lo + error, Round::up);
        out.inside_hi = column_within(out.candidate_hi, inner_hi - error, Round::down);
        return out;
      }
    }
    const auto [outer, inner] = spans(ey);
    if (!(outer.lo <= outer.hi)) {
      out.candidate_lo = 0;
      out.candidate_hi = -1;
      return out;
    }
    out.candidate_lo = column_at(outer.lo - error, Round::up);
    out.candidate_hi = column_at(outer.hi + error, Round::down);
    if (inner.lo + error <= inner.hi - error) {
      out.inside_lo = column_within(out.candidate_lo, inner.lo + error, Round::up);
      out.inside_hi = column_within(out.candidate_hi, inner.hi - error, Round::down);
    }
    return out;
  }

private:
  // Offsets from p0x; empty when lo > hi.
  struct Span {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    void unite(double a, double b) {
      lo = std::min(lo, a);
      hi = std::max(hi, b);
    }
  };
  enum class Round { down, up };

  // A row's spans for the outer and the inner radius, sharing the terms that do not depend on
  // the radius.
  struct Spans {
    Span outer, inner;
  };
  Spans spans(double ey) const {
    Spans out;
    const double ey2 = ey * ey;
    add_disc(out.outer, outer2_ - ey2, 0);
    add_disc(out.inner, inner2_ - ey2, 0);
    if (c_ == 0)
      return out;
    const double ey1 = ey - dy_;
    const double ey12 = ey1 * ey1;
    add_disc(out.outer, outer2_ - ey12, dx_);
    add_disc(out.inner, inner2_ - ey12, dx_);
    // The band |(u, ey) x (dx, dy)| <= band, cut by the slab 0 <= (u, ey) . (dx, dy) <= c.
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
    const double along = ey * dy_;
    if (dx_ > 0) {
      lo = -along * inv_dx_;
      hi = (c_ - along) * inv_dx_;
    } else if (!(along >= 0 && along <= c_)) {
      return out;
    }
    const double cross = ey * dx_;
    add_band(out.outer, lo, hi, ey, cross, outer_, outer_band_);
    add_band(out.inner, lo, hi, ey, cross, inner_, inner_band_);
    return out;
  }

  // The disc of squared radius r2 about (centre, 0) on a row `h` = r2 - ey^2 from it.
  static void add_disc(Span &span, double h, double centre) {
    if (h >= 0) {
      const double s = std::sqrt(h);
      span.unite(centre - s, centre + s);
    }
  }

  // The band of half-width `radius` (`band` = radius * sqrt(c)) within the slab's [lo, hi].
  void add_band(Span &span, double lo, double hi, double ey, double cross, double radius,
                double band) const {
    if (dy_ != 0) {
      const double a = (cross - band) * inv_dy_, b = (cross + band) * inv_dy_;
      lo = std::max(lo, std::min(a, b));
      hi = std::min(hi, std::max(a, b));
    } else if (!(std::fabs(ey) <= radius)) {
      return;
    }
    if (lo <= hi)
      span.unite(lo, hi);
  }

  // The column whose centre is nearest at or below (down) or above (up) p0x + u.
  int64_t column_at(double u, Round round) const {
    const double q = (u + first_centre_) * inv_dres_;
    // Below 2^52 (as every column of a segment within 2^50 microns of the origin is) a double
    // converts to int64 exactly after truncation, and the floor or ceiling is the truncation
    // moved by one where it went the wrong way: the same value as floor or ceil, without their
    // library call on every row.
    if (columns_fit_ || std::fabs(q) < 0x1p52) {
      const int64_t truncated = static_cast<int64_t>(q);
      const double back = static_cast<double>(truncated);
      return round == Round::down ? truncated - (q < back) : truncated + (q > back);
    }
    return saturating_i64(round == Round::down ? std::floor(q) : std::ceil(q));
  }

  // `column_at(u, round)`, given the column `outer` of an offset on the same side at most as far
  // in (below u rounding up, above it rounding down): the two are nearly always the same column,
  // which the position of u alone tells.
  int64_t column_within(int64_t outer, double u, Round round) const {
    const double q = (u + first_centre_) * inv_dres_;
    const double at = static_cast<double>(outer);
    if (round == Round::up ? q <= at : q >= at)
      return outer;
    return column_at(u, round);
  }

  double dx_, dy_, c_;
  double inner_ = 0, outer_ = 0, inner_band_ = 0, outer_band_ = 0, inner2_ = 0, outer2_ = 0;
  double inv_dx_ = 0, inv_dy_ = 0, inv_dres_ = 0;
  double first_centre_ = 0; // p0x less the centre's offset in its cell
  double error_ = 0;        // bounds the rounding of a crossing, in microns
  double slab_error_ = 0;
  double outer_lo_offset_ = 0, inner_lo_offset_ = 0;
  bool usable_ = false;
  bool columns_fit_ = false;
};

/// Calls `emit_run(j, i_lo, i_hi)` for runs of consecutive cells (i_lo <= i_hi) of the capsule
/// around segment a-b with bead radius `r` at resolution `res` (at least 1): row by row (j
/// ascending), columns ascending within a row, so that the cells of the runs in call order are
/// the cells `for_each_capsule_cell` emits, in its order. A row may come in more than one run.
/// Only the cells inside `clip` come: rows are drawn independently, so clipping leaves the
/// others as they are.
template <class EmitRun>
void for_each_capsule_run(ir::Point a, ir::Point b, int64_t res, double r, EmitRun &&emit_run,
                          const CellBox &clip = kEveryCell) {
  const double reach = r + kHalfDiagonal * static_cast<double>(res);
  const double reach2 = reach * reach;
  const CellBox window = capsule_window(a, b, res, r);
  if (clip.i1 < window.i0 || clip.i0 > window.i1 || clip.j1 < window.j0 || clip.j0 > window.j1)
    return;

  // Order the endpoints so that both directions of a segment do the same arithmetic.
  const bool a_first = a.x < b.x || (a.x == b.x && a.y <= b.y);
  const ir::Point p0 = a_first ? a : b;
  const ir::Point p1 = a_first ? b : a;
  const double p0x = static_cast<double>(p0.x), p0y = static_cast<double>(p0.y);
  const double dx = static_cast<double>(p1.x) - p0x;
  const double dy = static_cast<double>(p1.y) - p0y;
  const double c = dx * dx + dy * dy;
  const double dres = static_cast<double>(res);
  const int64_t half = res / 2;
  const double dhalf = static_cast<double>(half);
  const double root_c = std::sqrt(c);
  const double band = root_c * reach;
  // Rounding noise of the distance test: near the int64 limits doubles are 2 KiB apart, so the
  // test may accept cells a little outside the exact band. The column range is widened by a
  // bound on that noise and on the error of the band's crossings, so that pruning never drops a
  // cell that the test over the whole window would accept.
  const double magnitude =
      std::max({std::fabs(p0x), std::fabs(p0y), std::fabs(p0x + dx), std::fabs(p0y + dy)}) + reach +
      2 * static_cast<double>(res);
  const double noise = magnitude * 0x1p-49;
  const double most_ey = std::max(std::fabs(static_cast<double>(window.j0) * dres + dhalf - p0y),
                                  std::fabs(static_cast<double>(window.j1) * dres + dhalf - p0y));
  const CapsuleRows rows(p0x, dx, dy, reach, dres, dhalf, noise, most_ey);

  // Loops run over unsigned offsets from the window's start so that a window reaching the int64
  // limits cannot overflow its index.
  //
  // An absurd bead width makes a window of astronomically many cells, and a path of millions of
  // small capsules takes as long, so the scan checks for an interrupt after every
  // kCellsPerInterruptCheck rows and cells, counted across scans, and resumes where it stopped
  // (mid-row if need be). The check is kept out of the row and column loops: a call there would
  // cost them their registers.
  const int64_t clip_j1 = std::min(window.j1, clip.j1);
  const uint64_t last_row = static_cast<uint64_t>(clip_j1) - static_cast<uint64_t>(window.j0);
  uint64_t row =
      clip.j0 > window.j0 ? static_cast<uint64_t>(clip.j0) - static_cast<uint64_t>(window.j0) : 0;
  uint64_t resume_column = 0; // where a row cut short goes on
  uint64_t &work_left = parallel::work_until_check();
  uint64_t budget = work_left;
  while (true) {
    bool cut_short = false;
    for (; row <= last_row; ++row) {
      if (budget == 0) {
        cut_short = true;
        break;
      }
      --budget; // a row costs one unit, and covers its first cell
      const int64_t j = static_cast<int64_t>(static_cast<uint64_t>(window.j0) + row);
      const double yc = static_cast<double>(j) * dres + dhalf;
      const double ey = yc - p0y;
      // Columns certain to pass the test are emitted without it, columns certain to fail are
      // skipped; the test decides only the few columns near the row's two crossings.
      const RowColumns sure = rows.columns(ey);
      int64_t col_lo = std::max(window.i0, clip.i0), col_hi = std::min(window.i1, clip.i1);
      if (sure.trusted) {
        col_lo = std::max(col_lo, sure.candidate_lo);
        col_hi = std::min(col_hi, sure.candidate_hi);
      } else if (c > 0 && dy != 0) {
        const double along = (yc - p0y) * dx;
        const double xa = p0x + (along + band) / dy;
        const double xb = p0x + (along - band) / dy;
        const double xlo = std::min(xa, xb), xhi = std::max(xa, xb);
        // One column absorbs any crossing error up to half a cell; larger errors (only far from
        // the origin or for extreme slopes) widen the range further.
        const double error =
            ((std::fabs(along) + band) * 0x1p-50 + noise * root_c) / std::fabs(dy) +
            std::fabs(p0x) * 0x1p-51 + noise;
        const int64_t margin =
            error <= dres * 0.5 ? 1 : saturating_i64(std::ceil(2 * error / dres)) + 1;
        col_lo = std::max(col_lo,
                          saturating_sub(saturating_i64(std::floor((xlo - dhalf) / dres)), margin));
        col_hi = std::min(col_hi,
                          saturating_add(saturating_i64(std::ceil((xhi - dhalf) / dres)), margin));
      } else if (c > 0 && std::fabs(yc - p0y) > reach + noise) {
        continue;
      }
      if (col_lo > col_hi)
        continue;
      const uint64_t last_column = static_cast<uint64_t>(col_hi) - static_cast<uint64_t>(col_lo);
      // The common row: every candidate is sure, and the budget holds the whole row.
      if (sure.inside_lo <= col_lo && sure.inside_hi >= col_hi && resume_column == 0 &&
          last_column <= budget) {
        budget -= last_column;
        emit_run(j, col_lo, col_hi);
        continue;
      }
      const uint64_t first = resume_column;
      resume_column = 0;
      const uint64_t stop = last_column - first <= budget ? last_column : first + budget;
      budget -= stop - first;
      // Cells accepted one after another are gathered into one run, emitted when a gap or the
      // end of the row (or of the budget) comes.
      bool pending = false;
      int64_t pending_lo = 0, pending_hi = 0;
      auto flush = [&] {
        if (pending)
          emit_run(j, pending_lo, pending_hi);
        pending = false;
      };
      auto extend = [&](int64_t i) {
        if (pending && i == static_cast<int64_t>(static_cast<uint64_t>(pending_hi) + 1)) {
          pending_hi = i;
          return;
        }
        flush();
        pending = true;
        pending_lo = pending_hi = i;
      };
      auto test_columns = [&](uint64_t from, uint64_t to) {
        for (uint64_t column = from; column <= to; ++column) {
          const int64_t i = static_cast<int64_t>(static_cast<uint64_t>(col_lo) + column);
          const double xc = static_cast<double>(i) * dres + dhalf;
          double d2;
          if (c == 0) {
            const double ex = xc - p0x;
            d2 = ex * ex + ey * ey;
          } else {
            double t = ((xc - p0x) * dx + ey * dy) / c;
            if (t < 0)
              t = 0;
            if (t > 1)
              t = 1;
            const double nx = dx * t + p0x, ny = dy * t + p0y;
            const double ex = xc - nx, fy = yc - ny;
            d2 = ex * ex + fy * fy;
          }
          if (d2 <= reach2)
            extend(i);
        }
      };
      // The sure columns as offsets from col_lo, clipped to [first, stop] (empty when
      // inside_first > inside_last).
      uint64_t inside_first = stop + 1, inside_last = stop;
      if (sure.inside_lo <= sure.inside_hi && sure.inside_lo <= col_hi &&
          sure.inside_hi >= col_lo) {
        const int64_t lo = std::max(sure.inside_lo, col_lo), hi = std::min(sure.inside_hi, col_hi);
        inside_first = std::max(first, static_cast<uint64_t>(lo) - static_cast<uint64_t>(col_lo));
        inside_last = std::min(stop, static_cast<uint64_t>(hi) - static_cast<uint64_t>(col_lo));
      }
      if (inside_first > inside_last) {
        test_columns(first, stop);
      } else {
        if (inside_first > first)
          test_columns(first, inside_first - 1);
        const int64_t run_lo = static_cast<int64_t>(static_cast<uint64_t>(col_lo) + inside_first);
        const int64_t run_hi = static_cast<int64_t>(static_cast<uint64_t>(col_lo) + inside_last);
        if (pending && run_lo == static_cast<int64_t>(static_cast<uint64_t>(pending_hi) + 1)) {
          pending_hi = run_hi;
        } else {
          flush();
          pending = true;
          pending_lo = run_lo;
          pending_hi = run_hi;
        }
        if (inside_last < stop)
          test_columns(inside_last + 1, stop);
      }
      flush();
      if (stop != last_column) {
        resume_column = stop + 1;
        cut_short = true;
        break;
      }
    }
    if (!cut_short) {
      work_left = budget;
      return;
    }
    parallel::check_interrupt();
    budget = kCellsPerInterruptCheck;
  }
}

/// Calls `emit(i, j)` for every cell of the capsule around segment a-b with bead radius `r` at
/// resolution `res` (at least 1), row by row (j ascending), columns ascending within a row. The
/// segment a-b and the segment b-a emit exactly the same cells.
template <class Emit>
void for_each_capsule_cell(ir::Point a, ir::Point b, int64_t res, double r, Emit &&emit) {
  for_each_capsule_run(a, b, res, r, [&](int64_t j, int64_t i_lo, int64_t i_hi) {
    // Counted from i_lo, so that a run ending at the int64 limit cannot overflow its index.
    const uint64_t last = static_cast<uint64_t>(i_hi) - static_cast<uint64_t>(i_lo);
    for (uint64_t k = 0; k <= last; ++k)
      emit(static_cast<int64_t>(static_cast<uint64_t>(i_lo) + k), j);
  });
}

} // namespace tolm::denote
