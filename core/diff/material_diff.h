// Both material diffs of two plans from one rasterization: the cell counts with their
// intersection over union, and the graded nearest-miss distances.
#pragma once

#include <cstdint>

#include "diff/graded.h"
#include "diff/iou.h"
#include "ir/lo.h"

namespace tolm::diff {

struct MaterialDiff {
  /// As `diff_programs` gives it.
  GcodeDiff iou;
  /// As `graded_diff_programs` gives it.
  GradedDiff graded;
};

/// Both diffs of two plans at `resolution_um` (at least 1), every layer of either drawn once and
/// a range of Zs at a time, so that the cells held are those of one range.
MaterialDiff material_diff(const ir::lo::Program &a, const ir::lo::Program &b,
                           int64_t resolution_um);

} // namespace tolm::diff
