// The graded distance diff: for every cell that one plan deposits and the other does not at the
// same Z, the distance to the nearest cell of the other plan, summarised per Z and overall.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ir/lo.h"
#include "json/reader.h"

namespace tolm::json {
class Writer;
}

namespace tolm::diff {

/// The largest rectangle (in cells) whose distances a layer measures.
inline constexpr uint64_t kMaxGradedAreaCells = 9'000'000;

struct LayerGradedDiff {
  int64_t z_um = 0;
  double mean_um = 0.0;
  double p95_um = 0.0;
  double max_um = 0.0;
  /// Cells in exactly one plan whose distance was measured.
  uint64_t differing_cells = 0;
  /// Cells in exactly one plan whose distance was not measured (the other plan has nothing at
  /// this Z, or the layer's rectangle is larger than the limit).
  uint64_t unmatched_cells = 0;
  friend bool operator==(const LayerGradedDiff &, const LayerGradedDiff &) = default;
};

struct GradedDiff {
  /// The resolution actually used (at least 1).
  int64_t resolution_um = 1;
  double mean_um = 0.0;
  double p95_um = 0.0;
  double max_um = 0.0;
  uint64_t differing_cells = 0;
  uint64_t unmatched_cells = 0;
  /// One row per distinct Z of either plan, ascending.
  std::vector<LayerGradedDiff> per_layer;
  friend bool operator==(const GradedDiff &, const GradedDiff &) = default;
};

/// How the distances of a layer's differing cells are found; every method finds the same ones.
enum class DistanceMethod {
  /// Nearest-cell queries, unless the cost model says they would take longer than the transform.
  Chosen,
  /// The squared distance transform of the rectangle's rows that hold differing cells.
  Transform,
  /// Nearest-cell queries for the differing cells alone.
  Queries,
};

struct ZCellsPair;

/// The graded diff gathered from pairs of cells a range of Zs at a time, for a caller that
/// rasterizes the Zs itself (the material diff counts the same pairs).
class GradedDiffBuilder {
public:
  /// `resolution_um` is at least 1.
  explicit GradedDiffBuilder(int64_t resolution_um, DistanceMethod method = DistanceMethod::Chosen);
  ~GradedDiffBuilder();
  GradedDiffBuilder(const GradedDiffBuilder &) = delete;
  GradedDiffBuilder &operator=(const GradedDiffBuilder &) = delete;

  /// Measures one range of Zs (ascending, after the Zs measured before) in parallel. A Z with
  /// the same paths in both plans has equal cells, so its row is all zeros and its cells are
  /// not looked at.
  void add(std::span<const ZCellsPair> pairs);

  /// The diff over every Z added.
  GradedDiff finish();

private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The graded diff of two plans; distances are between cell centres, scaled by the resolution.
GradedDiff graded_diff_programs(const ir::lo::Program &a, const ir::lo::Program &b,
                                int64_t resolution_um,
                                DistanceMethod method = DistanceMethod::Chosen);

/// The graded diff of two plans given as low-level program JSON, both texts read at once on the
/// pool; when one does not read, the error of the first of them that does not.
std::expected<GradedDiff, json::ReadError>
graded_diff_texts(std::string_view a_json, std::string_view b_json, int64_t resolution_um);

void write_graded_diff(json::Writer &writer, const GradedDiff &diff);

} // namespace tolm::diff
