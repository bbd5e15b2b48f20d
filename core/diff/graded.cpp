#include "diff/graded.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <optional>
#include <span>

#include "diff/dist_stats.h"
#include "diff/edt.h"
#include "diff/nearest_cells.h"
#include "diff/occupancy_by_z.h"
#include "ir/json_io.h"
#include "parallel/interrupt.h"
#include "parallel/pool.h"
#include "parallel/spares.h"
#include "util/numeric.h"
#include "json/writer.h"

namespace tolm::diff {
namespace {

// The cost model: how many columns nearest-cell queries may look at for the time the transform
// takes per cell of the rows it transforms (both also walk the set once, which cancels out).
// `bench/bench_graded_diff.py --calibrate` measures it on the layers of the corpus prints: 0.9 to
// 2.1, median 1.4, on a 2-core EPYC.
constexpr double kProbesPerTransformCell = 1.4;

// sqrt(d2) * res for small squared distances, which make up most of a near miss; the same
// expression as for larger ones, so the values are identical.
class DistanceTable {
public:
  explicit DistanceTable(double res) : res_(res) {
    for (size_t d2 = 0; d2 < kSize; ++d2)
      table_[d2] = std::sqrt(static_cast<double>(d2)) * res;
  }
  double operator()(int64_t d2) const {
    return static_cast<uint64_t>(d2) < kSize ? table_[static_cast<size_t>(d2)]
                                             : std::sqrt(static_cast<double>(d2)) * res_;
  }

private:
  static constexpr size_t kSize = 4096;
  double res_;
  double table_[kSize];
};

// The cells in exactly one of the two sets, each list ascending.
void split_difference(const denote::CellSet &a, const denote::CellSet &b,
                      std::vector<denote::Cell> &only_a, std::vector<denote::Cell> &only_b) {
  only_a.clear();
  only_b.clear();
  auto ia = a.begin(), ib = b.begin();
  while (ia != a.end() && ib != b.end()) {
    if (*ia < *ib)
      only_a.push_back(*ia++);
    else if (*ib < *ia)
      only_b.push_back(*ib++);
    else {
      ++ia;
      ++ib;
    }
  }
  only_a.insert(only_a.end(), ia, a.end());
  only_b.insert(only_b.end(), ib, b.end());
}

// The rectangle that covers both sets of one Z.
struct Rectangle {
  int64_t min_i, min_j, width, height;
};

// Finds the distances from cells to the nearest cell of a set, reusing its buffers from one
// layer to the next.
class DistanceFinder {
public:
  DistanceFinder(double res, DistanceMethod method) : distance_(res), method_(method) {}

  /// The cells of each set that the other lacks, kept here to reuse their storage.
  std::vector<denote::Cell> only_a, only_b;

  // Appends the distance of every cell of `queries` (ascending, none in `set`) to `set`.
  void append(std::vector<double> &out, const denote::CellSet &set,
              std::span<const denote::Cell> queries, const Rectangle &rect) {
    wanted_rows_.assign(static_cast<size_t>(rect.height), 0);
    uint64_t row_count = 0;
    for (const denote::Cell &cell : queries) {
      uint8_t &wanted = wanted_rows_[static_cast<size_t>(cell.j - rect.min_j)];
      row_count += !wanted;
      wanted = 1;
    }
    if (method_ != DistanceMethod::Transform && queries_fit(out, set, queries, rect, row_count))
      return;
    edt_2d_rows_into(grid_, scratch_, rect.width, rect.height, set, rect.min_i, rect.min_j,
                     wanted_rows_);
    for (const denote::Cell &cell : queries) {
      const size_t index =
          static_cast<size_t>(cell.i - rect.min_i) +
          static_cast<size_t>(cell.j - rect.min_j) * static_cast<size_t>(rect.width);
      out.push_back(distance_(grid_[index]));
    }
  }

private:
  // Appends the distances by nearest-cell queries and returns true, or leaves `out` as it was
  // and returns false once the queries have looked at more columns than the cost model allows
  // for the transform of `row_count` rows.
  bool queries_fit(std::vector<double> &out, const denote::CellSet &set,
                   std::span<const denote::Cell> queries, const Rectangle &rect,
                   uint64_t row_count) {
    const double transform_cells = static_cast<double>(row_count) * static_cast<double>(rect.width);
    const double budget =
        method_ == DistanceMethod::Queries ? INFINITY : transform_cells * kProbesPerTransformCell;
    nearest_.index(set, rect.min_i, rect.width, rect.min_j);
    const size_t first = out.size();
    uint64_t probes = 0;
    parallel::PeriodicCheck<parallel::kWorkPerCheck> interrupt_check;
    for (const denote::Cell &cell : queries) {
      const uint64_t probes_before = probes;
      out.push_back(distance_(nearest_.squared_distance(cell.i, cell.j, probes)));
      interrupt_check.tick(probes - probes_before);
      if (static_cast<double>(probes) > budget) {
        out.resize(first);
        return false;
      }
    }
    return true;
  }

  DistanceTable distance_;
  DistanceMethod method_;
  NearestCells nearest_;
  std::vector<uint8_t> wanted_rows_;
  std::vector<int64_t> grid_;
  EdtScratch scratch_;
};

// The rectangle of two non-empty sets, if its area is within the limit.
std::optional<Rectangle> measured_rectangle(const denote::CellSet &a, const denote::CellSet &b) {
  // Sets are ordered by i, so the i extent comes from their ends; j needs a scan.
  const int64_t min_i = std::min(a.front().i, b.front().i);
  const int64_t max_i = std::max(a.back().i, b.back().i);
  int64_t min_j = a.front().j, max_j = a.front().j;
  for (const denote::CellSet *set : {&a, &b})
    for (const denote::Cell &cell : *set) {
      min_j = std::min(min_j, cell.j);
      max_j = std::max(max_j, cell.j);
    }
  const int128 width = static_cast<int128>(max_i) - min_i + 1;
  const int128 height = static_cast<int128>(max_j) - min_j + 1;
  const int128 limit = static_cast<int128>(kMaxGradedAreaCells);
  // Each side is at most 2^64, so check the sides before forming the product.
  if (width > limit || height > limit || width * height > limit)
    return std::nullopt;
  return Rectangle{min_i, min_j, static_cast<int64_t>(width), static_cast<int64_t>(height)};
}

// One Z's row and the distances of its differing cells, in the order the report sums them.
struct MeasuredZ {
  LayerGradedDiff row;
  std::vector<double> distances;
};

MeasuredZ measure(const ZCellsPair &z, DistanceFinder &finder) {
  MeasuredZ out;
  out.row.z_um = z.z_um;
  const denote::CellSet &A = z.a, &B = z.b;
  std::vector<denote::Cell> &only_a = finder.only_a, &only_b = finder.only_b;
  split_difference(A, B, only_a, only_b);
  std::optional<Rectangle> rect;
  if (!A.empty() && !B.empty())
    rect = measured_rectangle(A, B);
  if (!rect) {
    out.row.unmatched_cells = only_a.size() + only_b.size();
    return out;
  }
  out.distances.reserve(only_a.size() + only_b.size());
  if (!only_a.empty())
    finder.append(out.distances, B, only_a, *rect);
  if (!only_b.empty())
    finder.append(out.distances, A, only_b, *rect);
  out.row.differing_cells = out.distances.size();
  const DistStats stats = dist_stats(out.distances);
  out.row.mean_um = stats.mean;
  out.row.p95_um = stats.p95;
  out.row.max_um = stats.max;
  return out;
}

} // namespace

struct GradedDiffBuilder::State {
  State(int64_t resolution_um, DistanceMethod distance_method)
      : res(resolution_um), method(distance_method) {}
  int64_t res;
  DistanceMethod method;
  // Finders handed from one task to the next, so that their buffers and tables are reused.
  parallel::Spares<std::unique_ptr<DistanceFinder>> finders;
  std::vector<MeasuredZ> measured;
};

GradedDiffBuilder::GradedDiffBuilder(int64_t resolution_um, DistanceMethod method)
    : state_(std::make_unique<State>(resolution_um, method)) {}

GradedDiffBuilder::~GradedDiffBuilder() = default;

void GradedDiffBuilder::add(std::span<const ZCellsPair> pairs) {
  // Each Z is measured with a finder that no other task uses meanwhile; the rows and the
  // distances are gathered in Z order.
  State &state = *state_;
  std::vector<MeasuredZ> batch = parallel::map(pairs.size(), [&](size_t index) {
    const ZCellsPair &z = pairs[index];
    if (z.same_paths)
      return MeasuredZ{LayerGradedDiff{.z_um = z.z_um}, {}};
    std::unique_ptr<DistanceFinder> finder = state.finders.take();
    if (!finder)
      finder = std::make_unique<DistanceFinder>(static_cast<double>(state.res), state.method);
    MeasuredZ result = measure(z, *finder);
    state.finders.give(std::move(finder));
    return result;
  });
  std::ranges::move(batch, std::back_inserter(state.measured));
}

GradedDiff GradedDiffBuilder::finish() {
  GradedDiff out;
  out.resolution_um = state_->res;
  std::vector<MeasuredZ> &measured = state_->measured;
  size_t total = 0;
  for (const MeasuredZ &z : measured)
    total += z.distances.size();
  std::vector<double> distances;
  distances.reserve(total);
  out.per_layer.reserve(measured.size());
  for (MeasuredZ &z : measured) {
    out.differing_cells += z.row.differing_cells;
    out.unmatched_cells += z.row.unmatched_cells;
    out.per_layer.push_back(z.row);
    distances.insert(distances.end(), z.distances.begin(), z.distances.end());
    z.distances = {};
  }
  measured.clear();
  const DistStats overall = dist_stats_reordering(distances);
  out.mean_um = overall.mean;
  out.p95_um = overall.p95;
  out.max_um = overall.max;
  return out;
}

GradedDiff graded_diff_programs(const ir::lo::Program &a, const ir::lo::Program &b,
                                int64_t resolution_um, DistanceMethod method) {
  const int64_t res = denote::effective_resolution(resolution_um);
  // A Z where both plans extrude the same paths is not rasterized at all: its row is all zeros.
  const PairedOccupancy paired(a.layers, b.layers, res, false);
  GradedDiffBuilder builder(res, method);
  paired.for_each_range([&](const std::vector<ZCellsPair> &range) { builder.add(range); });
  return builder.finish();
}

std::expected<GradedDiff, json::ReadError>
graded_diff_texts(std::string_view a_json, std::string_view b_json, int64_t resolution_um) {
  // Reading one large plan takes about as long as the rest of the diff, so both are read at once.
  auto read = parallel::map(
      2, [&](size_t index) { return ir::read_lo_program(index == 0 ? a_json : b_json); });
  for (auto &program : read)
    if (!program)
      return std::unexpected(std::move(program.error()));
  return graded_diff_programs(*read[0], *read[1], resolution_um);
}

void write_graded_diff(json::Writer &writer, const GradedDiff &diff) {
  writer.begin_object();
  writer.member("resolution_um", diff.resolution_um);
  writer.member("mean_um", diff.mean_um);
  writer.member("p95_um", diff.p95_um);
  writer.member("max_um", diff.max_um);
  writer.member("differing_cells", diff.differing_cells);
  writer.member("unmatched_cells", diff.unmatched_cells);
  writer.key("per_layer");
  writer.begin_array();
  for (const LayerGradedDiff &row : diff.per_layer) {
    writer.begin_object();
    writer.member("z_um", row.z_um);
    writer.member("mean_um", row.mean_um);
    writer.member("p95_um", row.p95_um);
    writer.member("max_um", row.max_um);
    writer.member("differing_cells", row.differing_cells);
    writer.member("unmatched_cells", row.unmatched_cells);
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
}

} // namespace tolm::diff
