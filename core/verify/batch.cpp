#include "verify/batch.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <compare>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "denote/capsule.h"
#include "denote/occupancy.h"
#include "denote/work_bound.h"
#include "ir/json_io.h"
#include "parallel/interrupt.h"
#include "parallel/pool.h"

namespace tolm::verify {

std::expected<std::vector<ir::lo::Program>, json::ReadError>
read_candidates(std::span<const std::string_view> texts) {
  auto read =
      parallel::map(texts.size(), [&](size_t index) { return ir::read_lo_program(texts[index]); });
  std::vector<ir::lo::Program> programs;
  programs.reserve(read.size());
  for (auto &program : read) {
    if (!program)
      return std::unexpected(std::move(program.error()));
    programs.push_back(std::move(*program));
  }
  return programs;
}

namespace {

// One capsule of a layer's occupancy: a segment with its endpoints in (x, y) order (a single
// point is a = b) and the non-negative bead width that gives its radius. Ordered by segment,
// then width, so that the capsules of one segment are adjacent, the widest last.
struct Capsule {
  ir::Point a, b;
  int64_t width_um = 0;
  friend auto operator<=>(const Capsule &x, const Capsule &y) {
    if (auto order = std::pair(x.a.x, x.a.y) <=> std::pair(y.a.x, y.a.y); order != 0)
      return order;
    if (auto order = std::pair(x.b.x, x.b.y) <=> std::pair(y.b.x, y.b.y); order != 0)
      return order;
    return x.width_um <=> y.width_um;
  }
  friend bool operator==(const Capsule &, const Capsule &) = default;
  bool same_segment(const Capsule &other) const { return a == other.a && b == other.b; }
};

Capsule capsule(int64_t width_um, ir::Point a, ir::Point b) {
  const bool a_first = a.x < b.x || (a.x == b.x && a.y <= b.y);
  return Capsule{a_first ? a : b, a_first ? b : a, std::max<int64_t>(width_um, 0)};
}

// The widest capsule of every segment of a layer's extrusions, sorted. A layer's occupancy is
// the union of the cells of its capsules; a segment and its reverse draw the same cells, and a
// capsule's cells are those whose centre is within its reach of the segment, so a narrower
// capsule of a segment adds nothing to a wider one. Two layers at one Z with equal lists thus
// have equal occupancy, whatever the order, direction, splitting, repetition or narrower copies
// of their toolpaths.
std::vector<Capsule> capsules_of(const ir::lo::Layer &layer) {
  std::vector<Capsule> out;
  for (const ir::lo::Toolpath &toolpath : layer.toolpaths) {
    if (!ir::lo::is_extrude(toolpath))
      continue;
    const std::vector<ir::Point> &points = toolpath.path.points;
    if (points.size() == 1)
      out.push_back(capsule(toolpath.width_um, points[0], points[0]));
    for (size_t k = 0; k + 1 < points.size(); ++k)
      out.push_back(capsule(toolpath.width_um, points[k], points[k + 1]));
  }
  std::ranges::sort(out);
  // Keeps the last (widest) capsule of every run of one segment.
  size_t kept = 0;
  for (size_t k = 0; k < out.size(); ++k)
    if (k + 1 == out.size() || !out[k].same_segment(out[k + 1]))
      out[kept++] = out[k];
  out.resize(kept);
  return out;
}

// Calls `visit(i, j)` for every cell of the capsules, one capsule after the other, until
// `stop()` holds after a capsule.
template <class Visit, class Stop>
void draw_capsules(std::span<const Capsule> capsules, int64_t res, Visit &&visit, Stop &&stop) {
  for (const Capsule &c : capsules) {
    denote::for_each_capsule_cell(c.a, c.b, res, static_cast<double>(c.width_um) / 2, visit);
    if (stop())
      return;
  }
}

// About the area, in square microns, that drawing the capsules covers, to choose the cheaper
// of two ways to the same answer.
double drawing_cost(std::span<const Capsule> capsules, int64_t res) {
  double area = 0;
  for (const Capsule &c : capsules) {
    const double reach = static_cast<double>(c.width_um) / 2 + static_cast<double>(res);
    const double dx = static_cast<double>(c.b.x) - static_cast<double>(c.a.x);
    const double dy = static_cast<double>(c.b.y) - static_cast<double>(c.a.y);
    area += (std::sqrt(dx * dx + dy * dy) + 2 * reach) * 2 * reach;
  }
  return area;
}

// A set of cells as bits over a box, one column of bits per i, so that a cell is looked up or
// marked in constant time.
class CellBits {
public:
  // A bitmap costs at most the memory of the cell set it stands for (16 bytes, 128 bits, a
  // cell), or this much when that is less: a sparse layer spread over a large box keeps its
  // cell list instead.
  static constexpr uint128 kAllowanceCells = uint128{1} << 16;
  static constexpr uint128 kCellsPerSetCell = 128;

  /// The bits of `cells`, or nothing when their box is too large for them.
  static std::optional<CellBits> of(const denote::CellSet &cells) {
    denote::CellBox box;
    if (!cells.empty()) {
      box = denote::CellBox{cells.front().i, cells.back().i, cells.front().j, cells.front().j};
      for (const denote::Cell &cell : cells) {
        box.j0 = std::min(box.j0, cell.j);
        box.j1 = std::max(box.j1, cell.j);
      }
    }
    if (box.area() > std::max(kAllowanceCells, kCellsPerSetCell * cells.size()))
      return std::nullopt;
    CellBits bits(box);
    for (const denote::Cell &cell : cells)
      bits.mark(cell.i, cell.j);
    return bits;
  }

  /// An empty set over the box of `other`.
  static CellBits empty_like(const CellBits &other, std::vector<uint64_t> &&storage) {
    return CellBits(other.box_, std::move(storage));
  }

  bool inside(int64_t i, int64_t j) const {
    return static_cast<uint64_t>(i) - static_cast<uint64_t>(box_.i0) < columns_ &&
           static_cast<uint64_t>(j) - static_cast<uint64_t>(box_.j0) < rows_;
  }
  /// Whether (i, j), which must be inside the box, is in the set.
  bool test(int64_t i, int64_t j) const {
    const uint64_t row = static_cast<uint64_t>(j) - static_cast<uint64_t>(box_.j0);
    return (words_[word_index(i, row)] >> (row % 64)) & 1;
  }
  bool contains(int64_t i, int64_t j) const { return inside(i, j) && test(i, j); }
  /// Adds (i, j), which must be inside the box.
  void mark(int64_t i, int64_t j) {
    const uint64_t row = static_cast<uint64_t>(j) - static_cast<uint64_t>(box_.j0);
    words_[word_index(i, row)] |= uint64_t{1} << (row % 64);
  }

  /// The cells of the box.
  uint64_t area() const { return columns_ * rows_; }
  /// A number in [0, area()) for (i, j), which must be inside the box.
  size_t cell_index(int64_t i, int64_t j) const {
    return (static_cast<uint64_t>(i) - static_cast<uint64_t>(box_.i0)) * rows_ +
           (static_cast<uint64_t>(j) - static_cast<uint64_t>(box_.j0));
  }

  std::vector<uint64_t> take_storage() { return std::move(words_); }
  friend bool operator==(const CellBits &x, const CellBits &y) { return x.words_ == y.words_; }

private:
  explicit CellBits(const denote::CellBox &box, std::vector<uint64_t> &&storage = {})
      : box_(box), columns_(static_cast<uint64_t>(box.width())),
        rows_(static_cast<uint64_t>(box.height())), words_per_column_((rows_ + 63) / 64),
        words_(std::move(storage)) {
    words_.assign(columns_ * words_per_column_, 0);
  }

  size_t word_index(int64_t i, uint64_t row) const {
    return (static_cast<uint64_t>(i) - static_cast<uint64_t>(box_.i0)) * words_per_column_ +
           row / 64;
  }

  denote::CellBox box_;
  uint64_t columns_ = 0, rows_ = 0, words_per_column_ = 0;
  std::vector<uint64_t> words_;
};

// Per cell of a layer's box, how many of its capsules cover it: counted on first use, since
// only candidates that lack some of the layer's capsules need it.
class CoverCounts {
public:
  // Counts cost at most the memory of the cell set (16 bytes, four counts, a cell), or this much.
  static constexpr uint128 kAllowanceCells = uint128{1} << 16;
  static constexpr uint128 kCellsPerSetCell = 4;

  static bool pay(const CellBits &bits, size_t cells, size_t capsules) {
    return bits.area() <= std::max(kAllowanceCells, kCellsPerSetCell * cells) &&
           capsules < kMissingBit;
  }

  const std::vector<uint32_t> &get(std::span<const Capsule> capsules, const CellBits &bits,
                                   int64_t res) {
    std::call_once(once_, [&] {
      counts_.assign(bits.area(), 0);
      draw_capsules(
          capsules, res, [&](int64_t i, int64_t j) { ++counts_[bits.cell_index(i, j)]; },
          [] { return false; });
    });
    return counts_;
  }

  /// A bit above every count: marks a cell that a candidate's other capsules cover.
  static constexpr uint32_t kMissingBit = uint32_t{1} << 31;

private:
  std::once_flag once_;
  std::vector<uint32_t> counts_;
};

// What a candidate layer is compared with: the reference layer's Z, its capsules and its cells,
// as bits where they pay, else as the occupancy.
struct ReferenceLayer {
  int64_t z_um = 0;
  std::vector<Capsule> capsules;
  std::optional<CellBits> bits;
  denote::LayerOccupancy occupancy;
  /// With the bits where counts pay.
  std::unique_ptr<CoverCounts> cover;
};

// Buffers handed from one task to the next, so that tasks do not fault in fresh pages. A buffer
// is given back in the state its user needs it in (all zeros, for counts).
template <class T> class Spares {
public:
  std::vector<T> take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty())
      return {};
    std::vector<T> out = std::move(spare_.back());
    spare_.pop_back();
    return out;
  }
  void give(std::vector<T> &&buffer) {
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(buffer));
  }

private:
  std::mutex mutex_;
  std::vector<std::vector<T>> spare_;
};

struct Buffers {
  Spares<uint64_t> words;
  Spares<uint32_t> counts;
};

// Raises WorkTooLarge for a layer whose cells could not fit in memory, as rasterizing it would.
void require_layer_fits(const ir::lo::Layer &layer, int64_t res) {
  const std::vector<denote::PathRef> paths = denote::extrusion_paths(layer);
  const denote::PathWindows windows = denote::path_windows(paths, res);
  if (!windows.box.empty())
    denote::require_layer_fits(paths, res, layer.z_um, sizeof(denote::Cell), windows.box,
                               windows.cells);
}

// Whether a candidate layer that draws the reference layer's capsules less `missing` plus
// `others` has its cells, drawing only those two lists. Its cells are those of the shared
// capsules and of `others`, so they are the same set exactly when every cell of `others` is a
// reference cell and every cell of `missing` is covered by a shared capsule (it has more
// covering reference capsules than missing ones) or by one of `others`.
bool same_cells_by_cover(const ReferenceLayer &want, std::span<const Capsule> missing,
                         std::span<const Capsule> others, int64_t res, Buffers &buffers) {
  const CellBits &expected = *want.bits;
  const std::vector<uint32_t> &cover = want.cover->get(want.capsules, expected, res);
  // Per touched cell: the missing capsules that cover it, and kMissingBit once another does.
  std::vector<uint32_t> drawn = buffers.counts.take();
  drawn.resize(expected.area(), 0);
  std::vector<size_t> touched;
  bool outside = false;
  draw_capsules(
      others, res,
      [&](int64_t i, int64_t j) {
        if (!expected.contains(i, j)) {
          outside = true;
          return;
        }
        uint32_t &count = drawn[expected.cell_index(i, j)];
        if (count == 0)
          touched.push_back(expected.cell_index(i, j));
        count |= CoverCounts::kMissingBit;
      },
      [&] { return outside; });
  if (!outside)
    draw_capsules(
        missing, res,
        [&](int64_t i, int64_t j) {
          uint32_t &count = drawn[expected.cell_index(i, j)];
          if (count == 0)
            touched.push_back(expected.cell_index(i, j));
          ++count;
        },
        [] { return false; });
  bool same = !outside;
  for (size_t index : touched) {
    const uint32_t count = drawn[index];
    same = same && ((count & CoverCounts::kMissingBit) != 0 || count < cover[index]);
    drawn[index] = 0;
  }
  buffers.counts.give(std::move(drawn));
  return same;
}

// Whether the candidate layer (at the reference layer's Z) has the reference layer's cells.
bool same_cells(const ir::lo::Layer &layer, const ReferenceLayer &want, int64_t res,
                Buffers &buffers) {
  const std::vector<Capsule> capsules = capsules_of(layer);
  if (capsules == want.capsules)
    return true;
  if (!want.bits)
    return denote::occupancy_of_layer(layer, res) == want.occupancy;
  require_layer_fits(layer, res);
  const CellBits &expected = *want.bits;
  bool outside = false;
  const auto stop = [&] { return outside; };
  if (std::ranges::includes(capsules, want.capsules)) {
    // The cells are the reference's and those of the other capsules: the same set exactly when
    // every cell of those lies in the reference's.
    std::vector<Capsule> others;
    std::ranges::set_difference(capsules, want.capsules, std::back_inserter(others));
    draw_capsules(
        others, res, [&](int64_t i, int64_t j) { outside |= !expected.contains(i, j); }, stop);
    return !outside;
  }
  std::vector<Capsule> missing, others;
  std::ranges::set_difference(want.capsules, capsules, std::back_inserter(missing));
  std::ranges::set_difference(capsules, want.capsules, std::back_inserter(others));
  // A cell drawn for the cover costs a count and a note of it where the whole layer's costs a
  // bit, about twice as much: the cover pays when it draws less than half as much.
  if (want.cover &&
      2 * (drawing_cost(missing, res) + drawing_cost(others, res)) < drawing_cost(capsules, res))
    return same_cells_by_cover(want, missing, others, res, buffers);
  CellBits drawn = CellBits::empty_like(expected, buffers.words.take());
  draw_capsules(
      capsules, res,
      [&](int64_t i, int64_t j) {
        if (expected.inside(i, j))
          drawn.mark(i, j);
        else
          outside = true;
      },
      stop);
  const bool same = !outside && drawn == expected;
  buffers.words.give(drawn.take_storage());
  return same;
}

} // namespace

std::vector<bool> verify_batch(std::span<const ir::lo::Program> candidates,
                               const ir::lo::Program &reference, int64_t resolution_um) {
  const int64_t res = denote::effective_resolution(resolution_um);
  const std::vector<ReferenceLayer> expected =
      parallel::map(reference.layers.size(), [&](size_t k) {
        const ir::lo::Layer &layer = reference.layers[k];
        ReferenceLayer out;
        out.z_um = layer.z_um;
        out.occupancy = denote::in_layer(k, [&] { return denote::occupancy_of_layer(layer, res); });
        out.capsules = capsules_of(layer);
        out.bits = CellBits::of(out.occupancy.cells);
        if (out.bits &&
            CoverCounts::pay(*out.bits, out.occupancy.cells.size(), out.capsules.size()))
          out.cover = std::make_unique<CoverCounts>();
        if (out.bits)
          out.occupancy.cells = {};
        return out;
      });
  // Every layer of every candidate is one task in one flat list, so no core idles while another
  // finishes a candidate's last layers. A layer drawing exactly the reference layer's capsules
  // is not rasterized again, nor are the reference layer's capsules when a layer draws them all
  // and others besides. Once one layer of a candidate differs the answer is known, so its layers
  // not yet started are skipped.
  std::vector<size_t> first_task(candidates.size() + 1, 0);
  for (size_t index = 0; index < candidates.size(); ++index) {
    const size_t layers =
        candidates[index].layers.size() == expected.size() ? candidates[index].layers.size() : 0;
    first_task[index + 1] = first_task[index] + layers;
  }
  // Bytes rather than vector<bool>, whose packed bits tasks cannot write concurrently.
  std::vector<char> differs(candidates.size(), 0);
  for (size_t index = 0; index < candidates.size(); ++index)
    differs[index] = candidates[index].layers.size() != expected.size();
  Buffers buffers;
  auto check_layer = [&](size_t task) {
    const size_t index = static_cast<size_t>(
        std::upper_bound(first_task.begin(), first_task.end(), task) - first_task.begin() - 1);
    std::atomic_ref<char> candidate_differs(differs[index]);
    if (candidate_differs.load(std::memory_order_relaxed) != 0)
      return;
    const size_t k = task - first_task[index];
    const ir::lo::Layer &layer = candidates[index].layers[k];
    const bool equal =
        layer.z_um == expected[k].z_um && same_cells(layer, expected[k], res, buffers);
    if (!equal)
      candidate_differs.store(1, std::memory_order_relaxed);
  };
  parallel::for_each_index(first_task.back(), check_layer);
  std::vector<bool> same(candidates.size());
  for (size_t index = 0; index < candidates.size(); ++index)
    same[index] = differs[index] == 0;
  return same;
}

} // namespace tolm::verify
