#include "denote/occupancy.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "denote/capsule.h"
#include "denote/cell_accumulator.h"
#include "denote/work_bound.h"
#include "parallel/pool.h"

namespace tolm::denote {

namespace {

CellSet rasterize(std::span<const PathRef> paths, int64_t res, std::optional<int64_t> z_um) {
  const auto [box, work] = path_windows(paths, res);
  if (box.empty())
    return {};
  require_layer_fits(paths, res, z_um, sizeof(Cell), box, work);
  CellAccumulator<> cells(box, work);
  cells.draw([&](auto &&add) {
    for_each_path_segment(paths, [&](const PathSegment &segment) {
      for_each_capsule_cell(segment.a, segment.b, res, segment.radius, add);
    });
  });
  return cells.take();
}

} // namespace

PathWindows path_windows(std::span<const PathRef> paths, int64_t res) {
  PathWindows out;
  for_each_path_segment(paths, [&](const PathSegment &segment) {
    const CellBox window = capsule_window(segment.a, segment.b, res, segment.radius);
    out.box.add(window);
    out.cells += window_work(segment, res, window);
  });
  return out;
}

uint128 window_work(const PathSegment &segment, int64_t res, const CellBox &window) {
  // A small window is its own bound; only a large one can be mostly empty.
  constexpr uint128 kSmallWindow = 1024;
  const uint128 area = window.area();
  if (area <= kSmallWindow)
    return area;
  const double bound = capsule_cells_bound(segment.a, segment.b, segment.radius, res, window);
  return bound < static_cast<double>(area) ? static_cast<uint128>(std::ceil(bound)) : area;
}

CellSet path_cells(std::span<const ir::Point> points, int64_t width_um, int64_t res) {
  PathRef path{points, width_um};
  return rasterize(std::span<const PathRef>(&path, 1), res, std::nullopt);
}

LayerOccupancy occupancy_of(std::span<const PathRef> paths, int64_t z_um, int64_t res) {
  res = effective_resolution(res);
  return LayerOccupancy{z_um, res, rasterize(paths, res, z_um)};
}

std::vector<PathRef> extrusion_paths(const ir::lo::Layer &layer) {
  std::vector<PathRef> paths;
  paths.reserve(layer.toolpaths.size());
  for (const auto &toolpath : layer.toolpaths)
    if (ir::lo::is_extrude(toolpath))
      paths.push_back(PathRef{toolpath.path.points, toolpath.width_um});
  return paths;
}

LayerOccupancy occupancy_of_layer(const ir::lo::Layer &layer, int64_t res) {
  std::vector<PathRef> paths = extrusion_paths(layer);
  return occupancy_of(paths, layer.z_um, res);
}

Occupancy denote_lo(const ir::lo::Program &program, int64_t res) {
  return Occupancy{parallel::map(program.layers.size(), [&](size_t index) {
    return in_layer(index, [&] { return occupancy_of_layer(program.layers[index], res); });
  })};
}

DenseLayer to_dense(const LayerOccupancy &layer) {
  DenseLayer dense;
  dense.z_um = layer.z_um;
  dense.resolution_um = layer.resolution_um;
  if (layer.cells.empty())
    return dense;
  int64_t min_i = layer.cells.front().i, max_i = layer.cells.back().i;
  int64_t min_j = layer.cells.front().j, max_j = min_j;
  for (const Cell &cell : layer.cells) {
    min_j = std::min(min_j, cell.j);
    max_j = std::max(max_j, cell.j);
  }
  const uint128 cols = static_cast<uint128>(static_cast<int128>(max_i) - min_i + 1);
  const uint128 rows = static_cast<uint128>(static_cast<int128>(max_j) - min_j + 1);
  const uint128 size = cols * rows;
  // Zero-filling a matrix larger than the machine's memory would not fail cleanly: refuse it.
  require_fits(static_cast<double>(size), 1,
               "the dense raster of the layer at z " + std::to_string(layer.z_um) + " µm at " +
                   std::to_string(layer.resolution_um) + " µm",
               "bytes",
               "cells spanning " + approximate(static_cast<double>(cols)) + " by " +
                   approximate(static_cast<double>(rows)) + " cells");
  dense.bytes.assign(static_cast<size_t>(size), 0);
  dense.min_i = min_i;
  dense.min_j = min_j;
  dense.rows = static_cast<uint64_t>(rows);
  dense.cols = static_cast<uint64_t>(cols);
  for (const Cell &cell : layer.cells)
    dense.bytes[static_cast<uint64_t>(cell.j - min_j) * dense.cols +
                static_cast<uint64_t>(cell.i - min_i)] = 1;
  return dense;
}

std::vector<DenseLayer> dense_layers(const ir::lo::Program &program, int64_t res) {
  std::vector<DenseLayer> layers;
  layers.reserve(program.layers.size());
  for (size_t index = 0; index < program.layers.size(); ++index)
    layers.push_back(
        in_layer(index, [&] { return to_dense(occupancy_of_layer(program.layers[index], res)); }));
  return layers;
}

void write_occupancy(json::Writer &writer, const Occupancy &occupancy) {
  json::encode(writer, occupancy);
}

} // namespace tolm::denote
