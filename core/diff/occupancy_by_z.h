// The Z-keyed occupancy: the union of the occupied cells of all layers at one Z, keyed by Z.
// Both material diffs compare plans through it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "denote/cells.h"
#include "ir/lo.h"

namespace tolm::diff {

/// The cells of every layer at one Z.
struct ZCells {
  int64_t z_um = 0;
  denote::CellSet cells;
  friend bool operator==(const ZCells &, const ZCells &) = default;
};

/// Ascending by Z, one entry per distinct Z (also for layers that deposit nothing).
using ZOccupancy = std::vector<ZCells>;

/// Rasterizes every layer (in parallel) and unites the cells of layers that share a Z.
ZOccupancy occupancy_by_z(std::span<const ir::lo::Layer> layers, int64_t resolution_um);

/// The cells of two plans at one Z.
struct ZCellsPair {
  int64_t z_um = 0;
  denote::CellSet a;
  denote::CellSet b;
  /// Both plans extrude the same paths of the same widths at this Z, in the same order, so their
  /// cells are equal: `b` is left empty, and `a` too unless the caller asked for it.
  bool same_paths = false;
};

/// Both plans' Z-keyed occupancies, ascending by Z, one entry per distinct Z of either plan,
/// rasterized a range of Zs at a time: a caller that goes through them range by range holds the
/// cells of one range, not of the whole plans. A Z with the same paths in both plans is
/// rasterized once if `rasterize_same_paths`, else not at all.
class PairedOccupancy {
public:
  PairedOccupancy(std::span<const ir::lo::Layer> a, std::span<const ir::lo::Layer> b,
                  int64_t resolution_um, bool rasterize_same_paths);

  /// How many distinct Zs the two plans have.
  size_t size() const { return runs_.size(); }

  /// A bound on the cells rasterized for the `z`-th Z (0 when none are).
  double cells_bound(size_t z) const { return runs_[z].cells; }

  /// The entries of the Zs [begin, end) in ascending Z; the layers of both plans there are
  /// rasterized on the pool together.
  std::vector<ZCellsPair> rasterize(size_t begin, size_t end) const;

  /// Calls `visit(const std::vector<ZCellsPair> &)` for every range of Zs in ascending order,
  /// each range rasterized when its turn comes and freed after.
  template <class Visit> void for_each_range(Visit &&visit) const {
    for (size_t begin = 0; begin < size();) {
      const size_t end = range_end(begin);
      const std::vector<ZCellsPair> range = rasterize(begin, end);
      visit(range);
      begin = end;
    }
  }

  /// Where the range of Zs that starts at `begin` ends: after at most `range_size()` Zs, and
  /// before the bound on their cells exceeds `kRangeCells`, unless its first Z alone does.
  size_t range_end(size_t begin) const;

  /// How many Zs to rasterize at a time at most: enough that every thread of the pool has layers
  /// to draw, few enough that their cells stay a small part of the plans'.
  static size_t range_size();

  /// The cells (by the capsules' bound) a range may hold: large layers make short ranges, so that
  /// a plan of large dense layers holds about as much at a time as one of small layers.
  static constexpr double kRangeCells = 0x1p24;

  /// One Z of one plan: the range [begin, end) of its layers in ascending Z.
  struct ZRun {
    size_t begin = 0;
    size_t end = 0;
  };

private:
  struct Entry {
    int64_t z_um = 0;
    ZRun a, b;
    bool same_paths = false;
    /// A bound on the cells rasterized for this Z.
    double cells = 0;
  };

  std::span<const ir::lo::Layer> a_, b_;
  int64_t resolution_um_;
  bool rasterize_same_paths_;
  std::vector<size_t> order_a_, order_b_;
  std::vector<Entry> runs_;
};

} // namespace tolm::diff
