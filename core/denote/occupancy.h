// The occupancy raster, the system's denotation: per layer, the set of grid cells that the
// layer's extrusions cover, every segment drawn as a capsule (see capsule.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "denote/cells.h"
#include "ir/lo.h"
#include "json/fields.h"

namespace tolm::denote {

struct LayerOccupancy {
  int64_t z_um = 0;
  /// The resolution actually used (at least 1).
  int64_t resolution_um = 1;
  CellSet cells;
  friend bool operator==(const LayerOccupancy &, const LayerOccupancy &) = default;

  static constexpr auto kJson =
      json::object_form("LayerOccupancy", json::field("z_um", &LayerOccupancy::z_um),
                        json::field("resolution_um", &LayerOccupancy::resolution_um),
                        json::field("cells", &LayerOccupancy::cells));
};

struct Occupancy {
  std::vector<LayerOccupancy> layers;
  friend bool operator==(const Occupancy &, const Occupancy &) = default;

  static constexpr auto kJson =
      json::object_form("Occupancy", json::field("layers", &Occupancy::layers));
};

/// A layer as a 0/1 byte matrix over its cells' bounding box: byte (j - min_j) * cols +
/// (i - min_i) is 1 exactly when cell (i, j) is occupied.
struct DenseLayer {
  std::vector<uint8_t> bytes;
  int64_t z_um = 0;
  int64_t resolution_um = 1;
  int64_t min_i = 0;
  int64_t min_j = 0;
  uint64_t rows = 0;
  uint64_t cols = 0;
};

/// One (polyline, bead width) pair to rasterize.
struct PathRef {
  std::span<const ir::Point> points;
  int64_t width_um = 0;
};

/// One capsule of a path: a segment, or a single point drawn as a disc.
struct PathSegment {
  ir::Point a, b;
  double radius = 0;
};

/// Calls `visit(segment)` for every capsule of `paths` in path order: a path's consecutive point
/// pairs, a single point's disc, nothing for a path without points. The radius is
/// max(width, 0) / 2.
template <class Visit> void for_each_path_segment(std::span<const PathRef> paths, Visit &&visit) {
  for (const PathRef &path : paths) {
    const double radius = static_cast<double>(std::max<int64_t>(path.width_um, 0)) / 2;
    const auto &points = path.points;
    if (points.empty())
      continue;
    if (points.size() == 1) {
      visit(PathSegment{points[0], points[0], radius});
      continue;
    }
    for (size_t k = 0; k + 1 < points.size(); ++k)
      visit(PathSegment{points[k], points[k + 1], radius});
  }
}

/// The box of every capsule's candidate window, and a bound on the cells the capsules mark in all
/// (per capsule `window_work`): the work of drawing them, which decides how they are gathered.
struct PathWindows {
  CellBox box;
  uint128 cells = 0;
};
PathWindows path_windows(std::span<const PathRef> paths, int64_t res);

/// A bound on the cells one capsule marks, given its candidate window: the window's cells, or
/// `capsule_cells_bound` where a large window holds many more than the capsule can.
uint128 window_work(const PathSegment &segment, int64_t res, const CellBox &window);

/// The cell set of one polyline: radius max(width, 0) / 2, a disc for a single point, nothing
/// for no points. `res` must be at least 1.
CellSet path_cells(std::span<const ir::Point> points, int64_t width_um, int64_t res);

/// The occupancy of a list of paths at one Z; res is raised to 1 when below 1.
LayerOccupancy occupancy_of(std::span<const PathRef> paths, int64_t z_um, int64_t res);

/// The (path, width) pairs of a layer's extrusion toolpaths, in toolpath order.
std::vector<PathRef> extrusion_paths(const ir::lo::Layer &layer);

/// The occupancy of one low-level layer (its extrusion toolpaths).
LayerOccupancy occupancy_of_layer(const ir::lo::Layer &layer, int64_t res);

/// The occupancy of every layer of a program, computed in parallel, in layer order.
Occupancy denote_lo(const ir::lo::Program &program, int64_t res);

/// A layer occupancy as a dense matrix (throws WorkTooLarge when it could not fit in memory).
DenseLayer to_dense(const LayerOccupancy &layer);

/// Every layer as a dense matrix, computed serially in layer order.
std::vector<DenseLayer> dense_layers(const ir::lo::Program &program, int64_t res);

/// Writes the occupancy JSON: {"layers": [{"z_um", "resolution_um", "cells": [[i, j], ...]}]}.
void write_occupancy(json::Writer &writer, const Occupancy &occupancy);

} // namespace tolm::denote
