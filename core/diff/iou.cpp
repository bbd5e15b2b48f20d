#include "diff/iou.h"

#include "diff/occupancy_by_z.h"
#include "json/writer.h"

namespace tolm::diff {
namespace {

LayerDiff count_layer(int64_t z_um, const denote::CellSet &a, const denote::CellSet &b) {
  LayerDiff row{z_um, 0, 0, 0};
  auto ia = a.begin(), ib = b.begin();
  while (ia != a.end() && ib != b.end()) {
    if (*ia < *ib) {
      ++row.only_in_a;
      ++ia;
    } else if (*ib < *ia) {
      ++row.only_in_b;
      ++ib;
    } else {
      ++row.shared;
      ++ia;
      ++ib;
    }
  }
  row.only_in_a += static_cast<uint64_t>(a.end() - ia);
  row.only_in_b += static_cast<uint64_t>(b.end() - ib);
  return row;
}

} // namespace

void add_rows(GcodeDiff &diff, std::span<const ZCellsPair> pairs) {
  for (const ZCellsPair &z : pairs) {
    const LayerDiff row =
        z.same_paths ? LayerDiff{z.z_um, 0, 0, z.a.size()} : count_layer(z.z_um, z.a, z.b);
    diff.total_only_in_a += row.only_in_a;
    diff.total_only_in_b += row.only_in_b;
    diff.total_shared += row.shared;
    diff.layers.push_back(row);
  }
}

void finish_rows(GcodeDiff &diff) {
  const uint64_t union_count = diff.total_only_in_a + diff.total_only_in_b + diff.total_shared;
  diff.identical = diff.total_only_in_a == 0 && diff.total_only_in_b == 0;
  diff.both_empty = union_count == 0;
  if (union_count != 0)
    diff.iou = static_cast<double>(diff.total_shared) / static_cast<double>(union_count);
}

GcodeDiff diff_programs(const ir::lo::Program &a, const ir::lo::Program &b, int64_t resolution_um) {
  GcodeDiff out;
  out.resolution_um = resolution_um;
  // A Z where both plans extrude the same paths is rasterized once: all of its cells are shared.
  const PairedOccupancy paired(a.layers, b.layers, resolution_um, true);
  paired.for_each_range([&](const std::vector<ZCellsPair> &range) { add_rows(out, range); });
  finish_rows(out);
  return out;
}

void write_gcode_diff(json::Writer &writer, const GcodeDiff &diff) {
  writer.begin_object();
  writer.member("resolution_um", diff.resolution_um);
  writer.member("identical", diff.identical);
  writer.member("both_empty", diff.both_empty);
  writer.key("iou");
  if (diff.iou)
    writer.value(*diff.iou);
  else
    writer.null();
  writer.member("total_only_in_a", diff.total_only_in_a);
  writer.member("total_only_in_b", diff.total_only_in_b);
  writer.member("total_shared", diff.total_shared);
  writer.key("layers");
  writer.begin_array();
  for (const LayerDiff &row : diff.layers) {
    writer.begin_object();
    writer.member("z_um", row.z_um);
    writer.member("only_in_a", row.only_in_a);
    writer.member("only_in_b", row.only_in_b);
    writer.member("shared", row.shared);
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
}

} // namespace tolm::diff
