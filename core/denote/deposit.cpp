#include "denote/deposit.h"

#include <algorithm>
#include <cmath>

#include "denote/capsule.h"
#include "denote/coverage.h"
#include "denote/work_bound.h"
#include "parallel/pool.h"
#include "util/numeric.h"

namespace tolm::denote {

LayerDeposit deposit_of(std::span<const PathRef> paths, int64_t z_um, int64_t res) {
  res = effective_resolution(res);
  return LayerDeposit{z_um, res, Coverage(paths, z_um, res).cells()};
}

Deposit denote_lo_deposit(const ir::lo::Program &program, int64_t res) {
  res = effective_resolution(res);
  Deposit out;
  out.layers = parallel::map(program.layers.size(), [&](size_t index) {
    const ir::lo::Layer &layer = program.layers[index];
    std::vector<PathRef> paths = extrusion_paths(layer);
    return in_layer(index, [&] { return deposit_of(paths, layer.z_um, res); });
  });
  return out;
}

LayerVolume volume_of(std::span<const PathRef> paths, int64_t z_um, int64_t res,
                      int64_t layer_height_um) {
  res = effective_resolution(res);
  const int64_t height = std::max<int64_t>(layer_height_um, 1);
  LayerVolume out{z_um, res, height, {}};

  struct Piece {
    ir::Point p, q;
    double radius;
    double volume_mm3;
  };
  std::vector<Piece> pieces;
  CellBox box;
  uint128 window_cells = 0;
  for (const PathRef &path : paths) {
    if (path.points.size() < 2)
      continue;
    const double width = static_cast<double>(std::max<int64_t>(path.width_um, 0));
    const double radius = width * 0.5;
    const double section_mm2 = (width / 1000.0) * (static_cast<double>(height) / 1000.0);
    for (size_t k = 0; k + 1 < path.points.size(); ++k) {
      const ir::Point p = path.points[k], q = path.points[k + 1];
      // The difference of two int64 coordinates can exceed int64; take it exactly first.
      const double dx = static_cast<double>(static_cast<int128>(q.x) - p.x);
      const double dy = static_cast<double>(static_cast<int128>(q.y) - p.y);
      const double length_mm = std::sqrt(dx * dx + dy * dy) / 1000.0;
      pieces.push_back(Piece{p, q, radius, length_mm * section_mm2});
      const CellBox window = capsule_window(p, q, res, radius);
      box.add(window);
      window_cells += window_work(PathSegment{p, q, radius}, res, window);
    }
  }
  if (pieces.empty())
    return out;
  require_layer_fits(paths, res, z_um, sizeof(CellValue<double>) + sizeof(Cell), box, window_cells);

  // Each segment's volume is split evenly over its own capsule's cells.
  CellAccumulator<double> volume(box, window_cells);
  std::vector<Cell> cells;
  for (const Piece &piece : pieces) {
    cells.clear();
    for_each_capsule_cell(piece.p, piece.q, res, piece.radius,
                          [&](int64_t i, int64_t j) { cells.push_back(Cell{i, j}); });
    if (!cells.empty())
      volume.add_run(cells, piece.volume_mm3 / static_cast<double>(cells.size()));
  }
  out.cells = volume.take();
  return out;
}

std::vector<int64_t> layer_heights(const ir::lo::Program &program,
                                   std::optional<int64_t> layer_height_um) {
  std::vector<int64_t> heights;
  heights.reserve(program.layers.size());
  for (size_t index = 0; index < program.layers.size(); ++index) {
    int64_t height;
    if (layer_height_um)
      height = *layer_height_um;
    else if (index == 0)
      height = program.layers[0].z_um;
    else
      height = saturating_sub(program.layers[index].z_um, program.layers[index - 1].z_um);
    heights.push_back(std::max<int64_t>(height, 1));
  }
  return heights;
}

Volume denote_lo_volume(const ir::lo::Program &program, int64_t res,
                        std::optional<int64_t> layer_height_um) {
  const std::vector<int64_t> heights = layer_heights(program, layer_height_um);
  Volume out;
  out.layers.reserve(program.layers.size());
  for (size_t index = 0; index < program.layers.size(); ++index) {
    const ir::lo::Layer &layer = program.layers[index];
    std::vector<PathRef> paths = extrusion_paths(layer);
    out.layers.push_back(
        in_layer(index, [&] { return volume_of(paths, layer.z_um, res, heights[index]); }));
  }
  return out;
}

} // namespace tolm::denote
