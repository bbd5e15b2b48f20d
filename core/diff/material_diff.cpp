#include "diff/material_diff.h"

#include <vector>

#include "diff/occupancy_by_z.h"

namespace tolm::diff {

MaterialDiff material_diff(const ir::lo::Program &a, const ir::lo::Program &b,
                           int64_t resolution_um) {
  MaterialDiff out;
  out.iou.resolution_um = resolution_um;
  // The counts need the cells of a Z with the same paths in both plans (all shared); the graded
  // diff passes over it.
  const PairedOccupancy paired(a.layers, b.layers, resolution_um, true);
  GradedDiffBuilder graded(resolution_um);
  paired.for_each_range([&](const std::vector<ZCellsPair> &range) {
    add_rows(out.iou, range);
    graded.add(range);
  });
  finish_rows(out.iou);
  out.graded = graded.finish();
  return out;
}

} // namespace tolm::diff
