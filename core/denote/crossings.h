// Travels over deposited material: the cells a travel passes (its zero-width capsules) that are
// covered, each counted once, without the travel's start and end cells, where it touches the
// material on purpose.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "denote/capsule.h"
#include "denote/cells.h"
#include "denote/occupancy.h"
#include "denote/work_bound.h"
#include "ir/geometry.h"
#include "util/numeric.h"

namespace tolm::denote {

/// The cells for which `covered(cell)` holds that the travel through `points` passes, excluding
/// its start and end cells; only cells inside `clip` can be covered. `crossed` is scratch space.
/// Throws WorkTooLarge when the travel's cells could not fit in memory.
template <class Covered>
uint64_t crossed_cells(std::span<const ir::Point> points, int64_t res, const CellBox &clip,
                       Covered &&covered, std::vector<Cell> &crossed) {
  if (points.size() < 2)
    return 0;
  const PathRef path{points, 0};
  const std::span<const PathRef> paths(&path, 1);
  const auto [box, work] = path_windows(paths, res);
  require_layer_fits(paths, res, std::nullopt, sizeof(Cell), box, work);
  const Cell start{floor_div(points.front().x, res), floor_div(points.front().y, res)};
  const Cell end{floor_div(points.back().x, res), floor_div(points.back().y, res)};
  crossed.clear();
  for_each_path_segment(paths, [&](const PathSegment &segment) {
    for_each_capsule_run(
        segment.a, segment.b, res, segment.radius,
        [&](int64_t j, int64_t i_lo, int64_t i_hi) {
          const uint64_t last = static_cast<uint64_t>(i_hi) - static_cast<uint64_t>(i_lo);
          for (uint64_t k = 0; k <= last; ++k) {
            const Cell cell{static_cast<int64_t>(static_cast<uint64_t>(i_lo) + k), j};
            if (cell != start && cell != end && covered(cell))
              crossed.push_back(cell);
          }
        },
        clip);
  });
  // One capsule's cells are distinct; the capsules of a longer path may share some.
  if (points.size() > 2) {
    std::ranges::sort(crossed);
    crossed.erase(std::unique(crossed.begin(), crossed.end()), crossed.end());
  }
  return crossed.size();
}

} // namespace tolm::denote
