#include "diff/material_diff.h"

#include <algorithm>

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
  for (size_t begin = 0; begin < paired.size();) {
    const size_t end = std::min(paired.size(), begin + PairedOccupancy::batch_size());
    const std::vector<ZCellsPair> pairs = paired.rasterize(begin, end);
    add_rows(out.iou, pairs);
    graded.add(pairs);
    begin = end;
  }
  finish_rows(out.iou);
  out.graded = graded.finish();
  return out;
}

} // namespace tolm::diff
