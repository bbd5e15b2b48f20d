// Deposit multiplicity and melt volume: per layer, how many extrusion toolpaths cover each cell,
// and how much molten material (mm³) the layer's segments put into each cell. Both draw with
// the capsule rule, so their cells are exactly the occupied cells.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "denote/capsule.h"
#include "denote/cell_accumulator.h"
#include "denote/cells.h"
#include "denote/occupancy.h"
#include "ir/lo.h"

namespace tolm::denote {

/// A covered cell and the number of distinct paths covering it (at least 1).
using CellCount = CellValue<uint32_t>;

/// A cell and the melt volume it received, in mm³.
using CellVolume = CellValue<double>;

struct LayerDeposit {
  int64_t z_um = 0;
  /// The resolution actually used (at least 1).
  int64_t resolution_um = 1;
  /// Ascending by cell (i, then j), one entry per covered cell.
  std::vector<CellCount> cells;
  friend bool operator==(const LayerDeposit &, const LayerDeposit &) = default;

  static constexpr auto kJson =
      json::object_form("LayerDeposit", json::field("z_um", &LayerDeposit::z_um),
                        json::field("resolution_um", &LayerDeposit::resolution_um),
                        json::field("cells", &LayerDeposit::cells));
};

struct Deposit {
  std::vector<LayerDeposit> layers;
  friend bool operator==(const Deposit &, const Deposit &) = default;

  static constexpr auto kJson =
      json::object_form("Deposit", json::field("layers", &Deposit::layers));
};

struct LayerVolume {
  int64_t z_um = 0;
  /// The resolution actually used (at least 1).
  int64_t resolution_um = 1;
  /// The layer height actually used (at least 1).
  int64_t layer_height_um = 1;
  /// Ascending by cell (i, then j), one entry per cell touched by a segment.
  std::vector<CellVolume> cells;
  friend bool operator==(const LayerVolume &, const LayerVolume &) = default;

  static constexpr auto kJson =
      json::object_form("LayerVolume", json::field("z_um", &LayerVolume::z_um),
                        json::field("resolution_um", &LayerVolume::resolution_um),
                        json::field("layer_height_um", &LayerVolume::layer_height_um),
                        json::field("cells", &LayerVolume::cells));
};

struct Volume {
  std::vector<LayerVolume> layers;
  friend bool operator==(const Volume &, const Volume &) = default;

  static constexpr auto kJson = json::object_form("Volume", json::field("layers", &Volume::layers));
};

namespace detail {

/// A per-thread grid reused from call to call: a stamp per cell (the last path that drew it, plus
/// one) and a value per cell, both zero between calls. Reading a grid out zeroes it again, so a
/// call pays for the cells of its box once, and for no page faults once the grid has grown.
template <class Value> struct StampGrid {
  std::vector<uint32_t> stamps;
  std::vector<Value> values;
  std::vector<uint64_t> marks; // a bit per cell drawn by any path, to read the grid out by words
  std::vector<uint64_t> drawn; // the flat indices of the current path's cells
  bool clean = true;           // false while a call runs (or after one was interrupted)

  /// Grids above this many cells are released after use rather than kept for the next call.
  static constexpr uint64_t kKeptCells = uint64_t{1} << 23;

  static StampGrid &for_this_thread() {
    thread_local StampGrid grid;
    return grid;
  }

  void prepare(uint64_t cells) {
    if (!clean || stamps.size() < cells) {
      stamps.assign(std::max<uint64_t>(cells, stamps.size()), 0);
      values.assign(stamps.size(), Value{});
      marks.assign(stamps.size() / 64 + 1, 0);
    }
    clean = false;
  }

  void release_if_large() {
    if (stamps.size() > kKeptCells) {
      std::vector<uint32_t>().swap(stamps);
      std::vector<Value>().swap(values);
      std::vector<uint64_t>().swap(marks);
      std::vector<uint64_t>().swap(drawn);
    }
  }
};

} // namespace detail

/// Per cell, the sum over the paths whose cell set (`path_cells`) holds it of `path_value(k, n)`,
/// where k is the path's index in `paths` and n its number of cells, added in path order; a path
/// without cells adds nothing. `res` must be at least 1.
template <class Value, class PathValue>
std::vector<CellValue<Value>> sum_over_path_cells(std::span<const PathRef> paths, int64_t res,
                                                  PathValue &&path_value) {
  const auto [box, work] = path_windows(paths, res);
  if (box.empty())
    return {};

  // Over a box not much larger than the capsules' windows, each path stamps the cells it draws
  // in a grid over the box, so that a cell drawn by several of its capsules counts once, and its
  // value is added to them as soon as its cells are known.
  constexpr uint128 kCellsPerWindowCell = 4, kAllowance = uint128{1} << 16;
  constexpr uint128 kMostCells = uint128{1} << 28, kHuge = uint128{1} << 100;
  const uint128 area = box.area();
  if (area <= std::min(work, kHuge) * kCellsPerWindowCell + kAllowance && area <= kMostCells &&
      paths.size() < std::numeric_limits<uint32_t>::max()) {
    detail::StampGrid<Value> &grid = detail::StampGrid<Value>::for_this_thread();
    const uint64_t rows = static_cast<uint64_t>(box.height());
    const uint64_t columns = static_cast<uint64_t>(box.width());
    grid.prepare(rows * columns);
    uint32_t *stamps = grid.stamps.data();
    Value *values = grid.values.data();
    uint64_t *marks = grid.marks.data();
    std::vector<uint64_t> &drawn = grid.drawn;
    for (size_t k = 0; k < paths.size(); ++k) {
      const uint32_t stamp = static_cast<uint32_t>(k) + 1;
      drawn.clear();
      for_each_path_segment(paths.subspan(k, 1), [&](const PathSegment &segment) {
        for_each_capsule_cell(segment.a, segment.b, res, segment.radius, [&](int64_t i, int64_t j) {
          const uint64_t index = (static_cast<uint64_t>(i) - static_cast<uint64_t>(box.i0)) * rows +
                                 (static_cast<uint64_t>(j) - static_cast<uint64_t>(box.j0));
          if (stamps[index] != stamp) {
            marks[index / 64] |= uint64_t{1} << (index % 64);
            stamps[index] = stamp;
            drawn.push_back(index);
          }
        });
      });
      if (drawn.empty())
        continue;
      const Value value = path_value(k, drawn.size());
      for (const uint64_t index : drawn)
        values[index] += value;
    }
    // Flat indices run column by column, so the marks read out in cell order.
    std::vector<CellValue<Value>> out;
    const uint64_t words = (rows * columns + 63) / 64;
    for (uint64_t w = 0; w < words; ++w) {
      for (uint64_t word = marks[w]; word != 0; word &= word - 1) {
        const uint64_t index = w * 64 + static_cast<uint64_t>(std::countr_zero(word));
        out.push_back(CellValue<Value>{Cell{box.i0 + static_cast<int64_t>(index / rows),
                                            box.j0 + static_cast<int64_t>(index % rows)},
                                       values[index]});
        stamps[index] = 0;
        values[index] = Value{};
      }
      marks[w] = 0;
    }
    grid.clean = true;
    grid.release_if_large();
    return out;
  }

  std::vector<std::pair<size_t, CellSet>> sets;
  sets.reserve(paths.size());
  uint128 listed = 0;
  for (size_t k = 0; k < paths.size(); ++k) {
    CellSet cells = path_cells(paths[k].points, paths[k].width_um, res);
    if (cells.empty())
      continue;
    listed += cells.size();
    sets.emplace_back(k, std::move(cells));
  }
  // The cells listed, not the windows: a long slanted path's window is its whole bounding box,
  // which a grid over the box would pay for in full.
  CellAccumulator<Value> sums(box, listed);
  for (const auto &[k, cells] : sets)
    sums.add_run(cells, path_value(k, cells.size()));
  return sums.take();
}

/// Per cell, the number of paths whose cell set holds it; res is raised to 1 when below 1.
LayerDeposit deposit_of(std::span<const PathRef> paths, int64_t z_um, int64_t res);

/// The deposit of every layer's extrusion toolpaths, layers computed in parallel, in layer order.
Deposit denote_lo_deposit(const ir::lo::Program &program, int64_t res);

/// Per cell, the melt volume of the paths' segments, each segment's volume spread evenly over
/// its capsule's cells; res and the layer height are raised to 1 when below 1.
LayerVolume volume_of(std::span<const PathRef> paths, int64_t z_um, int64_t res,
                      int64_t layer_height_um);

/// The layer height of every layer: the given height for all, or else the first layer's Z and
/// then the rise from the previous layer, each at least 1.
std::vector<int64_t> layer_heights(const ir::lo::Program &program,
                                   std::optional<int64_t> layer_height_um);

/// The volume of every layer's extrusion toolpaths with the heights of `layer_heights`,
/// computed on the calling thread in layer order.
Volume denote_lo_volume(const ir::lo::Program &program, int64_t res,
                        std::optional<int64_t> layer_height_um);

} // namespace tolm::denote
