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
#include "parallel/spares.h"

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

// Calls `visit(j, i_lo, i_hi)` for every run of cells of the capsules, one capsule after the
// other, until `stop()` holds after a capsule.
template <class Visit, class Stop>
void draw_capsules(std::span<const Capsule> capsules, int64_t res, Visit &&visit, Stop &&stop) {
  for (const Capsule &c : capsules) {
    denote::for_each_capsule_run(c.a, c.b, res, static_cast<double>(c.width_um) / 2, visit);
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

// Proves that one capsule's cells are all cells of another without drawing either. A cell is a
// capsule's when its centre lies within the capsule's reach (half its width plus half a cell
// diagonal) of the segment, as computed in doubles. Along `inner`'s segment the distance to
// `outer`'s segment is convex, so it is largest at an endpoint: every point within `inner`'s
// reach of its segment lies within that reach plus the larger endpoint distance of `outer`'s
// segment. When that sum stays within `outer`'s reach by a margin far above the rounding of
// both tests (their computed distances lie within a few units in the last place of the
// coordinates' magnitude of the exact ones), `outer` takes every cell `inner` takes.
class Containment {
public:
  /// Coordinates beyond this are left to drawing, so that differences of coordinates are exact.
  static constexpr int64_t kMostCoordinate = int64_t{1} << 40;

  explicit Containment(int64_t res)
      : res_(static_cast<double>(res)), half_diagonal_(denote::kHalfDiagonal * res_) {}

  double reach(const Capsule &c) const {
    return static_cast<double>(c.width_um) / 2 + half_diagonal_;
  }

  /// Whether every cell of `inner` is a cell of `outer` (false when it cannot tell).
  bool within(const Capsule &inner, const Capsule &outer) const {
    if (!small(inner.a) || !small(inner.b) || !small(outer.a) || !small(outer.b))
      return false;
    const double outer_reach = reach(outer);
    // Both ends of `inner` must lie within the difference of the reaches of `outer`'s segment,
    // so within its box widened by that much: a few comparisons rule most capsules out.
    const double room = outer_reach - reach(inner);
    if (!(room >= 0) || !near_box(inner.a, outer, room) || !near_box(inner.b, outer, room))
      return false;
    const double magnitude =
        static_cast<double>(std::max({magnitude_of(inner.a), magnitude_of(inner.b),
                                      magnitude_of(outer.a), magnitude_of(outer.b)})) +
        outer_reach + 2 * res_;
    const double slack = room - magnitude * 0x1p-32;
    return slack >= 0 && distance(inner.a, outer) <= slack && distance(inner.b, outer) <= slack;
  }

  static bool small(ir::Point p) {
    return p.x > -kMostCoordinate && p.x < kMostCoordinate && p.y > -kMostCoordinate &&
           p.y < kMostCoordinate;
  }

private:
  static bool near_box(ir::Point p, const Capsule &c, double room) {
    const double x = static_cast<double>(p.x), y = static_cast<double>(p.y);
    return x >= static_cast<double>(std::min(c.a.x, c.b.x)) - room &&
           x <= static_cast<double>(std::max(c.a.x, c.b.x)) + room &&
           y >= static_cast<double>(std::min(c.a.y, c.b.y)) - room &&
           y <= static_cast<double>(std::max(c.a.y, c.b.y)) + room;
  }

  static int64_t magnitude_of(ir::Point p) { return std::max(std::abs(p.x), std::abs(p.y)); }

  // The distance from `p` to the segment of `c` (coordinates below kMostCoordinate).
  static double distance(ir::Point p, const Capsule &c) {
    const double px = static_cast<double>(p.x - c.a.x), py = static_cast<double>(p.y - c.a.y);
    const double dx = static_cast<double>(c.b.x - c.a.x), dy = static_cast<double>(c.b.y - c.a.y);
    const double length2 = dx * dx + dy * dy;
    const double t = length2 > 0 ? std::clamp((px * dx + py * dy) / length2, 0.0, 1.0) : 0.0;
    const double ex = px - t * dx, ey = py - t * dy;
    return std::sqrt(ex * ex + ey * ey);
  }

  double res_, half_diagonal_;
};

// The capsules of a layer listed by square buckets, to find those near a point. A capsule is
// listed in the bucket of every one of points spaced at most a bucket side apart from one end of
// its segment to the other, so each point of the segment lies within half a side of a listed
// one. A segment that passes within the largest reach R of a point thus has a listed point
// within R plus half a side of it: with sides of 2R, in the point's bucket or one of the eight
// around it.
class CapsuleGrid {
public:
  // The grid is not built when its listing would hold more entries than this per capsule (and
  // an allowance): long segments are then left to drawing.
  static constexpr size_t kEntriesPerCapsule = 16;
  static constexpr size_t kAllowanceEntries = size_t{1} << 16;

  /// The grid of `capsules`, or nothing when a coordinate is too large or it would be too big.
  static std::optional<CapsuleGrid> of(std::span<const Capsule> capsules,
                                       const Containment &containment) {
    if (capsules.size() > UINT32_MAX)
      return std::nullopt;
    double most_reach = 0;
    for (const Capsule &c : capsules) {
      if (!Containment::small(c.a) || !Containment::small(c.b))
        return std::nullopt;
      most_reach = std::max(most_reach, containment.reach(c));
    }
    // Two more microns absorb the rounding of the listed points to whole microns.
    CapsuleGrid grid(2 * static_cast<int64_t>(std::ceil(most_reach)) + 2, most_reach);
    const size_t limit = kEntriesPerCapsule * capsules.size() + kAllowanceEntries;
    parallel::PeriodicCheck interrupt_check;
    for (size_t index = 0; index < capsules.size(); ++index) {
      interrupt_check.tick();
      const Capsule &c = capsules[index];
      const double dx = static_cast<double>(c.b.x - c.a.x);
      const double dy = static_cast<double>(c.b.y - c.a.y);
      const double steps =
          std::ceil(std::sqrt(dx * dx + dy * dy) / static_cast<double>(grid.side_));
      if (steps + static_cast<double>(grid.entries_.size()) > static_cast<double>(limit))
        return std::nullopt;
      const int64_t last = static_cast<int64_t>(steps);
      for (int64_t k = 0; k <= last; ++k) {
        const double along = last == 0 ? 0.0 : static_cast<double>(k) / static_cast<double>(last);
        const Entry entry{grid.bucket(c.a.x + static_cast<int64_t>(std::llround(along * dx))),
                          grid.bucket(c.a.y + static_cast<int64_t>(std::llround(along * dy))),
                          static_cast<uint32_t>(index)};
        if (k == 0 || !(entry == grid.entries_.back()))
          grid.entries_.push_back(entry);
      }
    }
    std::ranges::sort(grid.entries_);
    return grid;
  }

  /// A whole number of microns at least the difference between the largest reach and `reach`.
  int64_t most_room(double reach) const {
    return static_cast<int64_t>(std::ceil(std::max(most_reach_ - reach, 0.0)));
  }

  /// Whether `found(index)` holds for some capsule whose segment passes within the largest
  /// reach of `p` (others may be offered too); `p` must be within kMostCoordinate.
  template <class Found> bool any_near(ir::Point p, Found &&found) const {
    const int64_t bx = bucket(p.x), by = bucket(p.y);
    for (int64_t x = bx - 1; x <= bx + 1; ++x) {
      auto at = std::ranges::lower_bound(entries_, Entry{x, by - 1, 0});
      for (; at != entries_.end() && at->bx == x && at->by <= by + 1; ++at)
        if (found(static_cast<size_t>(at->capsule)))
          return true;
    }
    return false;
  }

private:
  struct Entry {
    int64_t bx = 0, by = 0;
    uint32_t capsule = 0;
    friend auto operator<=>(const Entry &, const Entry &) = default;
  };

  CapsuleGrid(int64_t side, double most_reach) : side_(side), most_reach_(most_reach) {}
  int64_t bucket(int64_t coordinate) const { return floor_div(coordinate, side_); }

  int64_t side_;
  double most_reach_;
  std::vector<Entry> entries_;
};

// A set of cells as bits over a box, one row of bits per j, so that a run of a row's cells is
// looked up or marked a word at a time.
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
      bits.mark_run(cell.j, cell.i, cell.i);
    return bits;
  }

  /// An empty set over the box of `other`.
  static CellBits empty_like(const CellBits &other, std::vector<uint64_t> &&storage) {
    return CellBits(other.box_, std::move(storage));
  }

  /// Whether the cells i_lo..i_hi (i_lo <= i_hi) of row j lie inside the box.
  bool inside(int64_t j, int64_t i_lo, int64_t i_hi) const {
    return static_cast<uint64_t>(j) - static_cast<uint64_t>(box_.j0) < rows_ &&
           static_cast<uint64_t>(i_lo) - static_cast<uint64_t>(box_.i0) < columns_ &&
           static_cast<uint64_t>(i_hi) - static_cast<uint64_t>(box_.i0) < columns_;
  }
  /// Whether the cells i_lo..i_hi of row j all lie inside the box and in the set.
  bool contains(int64_t j, int64_t i_lo, int64_t i_hi) const {
    if (!inside(j, i_lo, i_hi))
      return false;
    bool all = true;
    for_each_word(j, i_lo, i_hi,
                  [&](size_t word, uint64_t mask) { all = all && (words_[word] & mask) == mask; });
    return all;
  }
  /// Adds the cells i_lo..i_hi of row j, which must lie inside the box.
  void mark_run(int64_t j, int64_t i_lo, int64_t i_hi) {
    for_each_word(j, i_lo, i_hi, [&](size_t word, uint64_t mask) { words_[word] |= mask; });
  }

  /// The cells of the box.
  uint64_t area() const { return columns_ * rows_; }
  /// A number in [0, area()) for (i, j), which must be inside the box; consecutive for
  /// consecutive cells of a row.
  size_t cell_index(int64_t i, int64_t j) const {
    return (static_cast<uint64_t>(j) - static_cast<uint64_t>(box_.j0)) * columns_ +
           (static_cast<uint64_t>(i) - static_cast<uint64_t>(box_.i0));
  }

  std::vector<uint64_t> take_storage() { return std::move(words_); }
  friend bool operator==(const CellBits &x, const CellBits &y) { return x.words_ == y.words_; }

private:
  explicit CellBits(const denote::CellBox &box, std::vector<uint64_t> &&storage = {})
      : box_(box), columns_(static_cast<uint64_t>(box.width())),
        rows_(static_cast<uint64_t>(box.height())), words_per_row_((columns_ + 63) / 64),
        words_(std::move(storage)) {
    words_.assign(rows_ * words_per_row_, 0);
  }

  // Calls `visit(word, mask)` for the words of row j that hold cells i_lo..i_hi, with the bits
  // of those cells, first word first.
  template <class Visit>
  void for_each_word(int64_t j, int64_t i_lo, int64_t i_hi, Visit &&visit) const {
    const uint64_t row_start =
        (static_cast<uint64_t>(j) - static_cast<uint64_t>(box_.j0)) * words_per_row_;
    const uint64_t first = static_cast<uint64_t>(i_lo) - static_cast<uint64_t>(box_.i0);
    const uint64_t last = static_cast<uint64_t>(i_hi) - static_cast<uint64_t>(box_.i0);
    const uint64_t first_word = first / 64, last_word = last / 64;
    const uint64_t head = ~uint64_t{0} << (first % 64);
    const uint64_t tail = ~uint64_t{0} >> (63 - last % 64);
    if (first_word == last_word) {
      visit(row_start + first_word, head & tail);
      return;
    }
    visit(row_start + first_word, head);
    for (uint64_t word = first_word + 1; word < last_word; ++word)
      visit(row_start + word, ~uint64_t{0});
    visit(row_start + last_word, tail);
  }

  denote::CellBox box_;
  uint64_t columns_ = 0, rows_ = 0, words_per_row_ = 0;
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
          capsules, res,
          [&](int64_t j, int64_t i_lo, int64_t i_hi) {
            uint32_t *run = counts_.data() + bits.cell_index(i_lo, j);
            for (int64_t k = 0; k <= i_hi - i_lo; ++k)
              ++run[k];
          },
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

// A reference layer's capsule grid, built on first use, since only candidates whose layers
// lack some of its capsules or have others need it.
class LazyCapsuleGrid {
public:
  /// The grid, or nullptr where it is not built.
  const CapsuleGrid *get(std::span<const Capsule> capsules, const Containment &containment) {
    std::call_once(once_, [&] { grid_ = CapsuleGrid::of(capsules, containment); });
    return grid_ ? &*grid_ : nullptr;
  }

private:
  std::once_flag once_;
  std::optional<CapsuleGrid> grid_;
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
  std::unique_ptr<LazyCapsuleGrid> grid = std::make_unique<LazyCapsuleGrid>();
};

// Buffers handed from one task to the next. A buffer is given back in the state its user needs
// it in (all zeros, for counts).
struct Buffers {
  parallel::Spares<std::vector<uint64_t>> words;
  parallel::Spares<std::vector<uint32_t>> counts;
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
      [&](int64_t j, int64_t i_lo, int64_t i_hi) {
        if (!expected.contains(j, i_lo, i_hi)) {
          outside = true;
          return;
        }
        const size_t start = expected.cell_index(i_lo, j);
        for (size_t index = start; index <= start + static_cast<size_t>(i_hi - i_lo); ++index) {
          if (drawn[index] == 0)
            touched.push_back(index);
          drawn[index] |= CoverCounts::kMissingBit;
        }
      },
      [&] { return outside; });
  if (!outside)
    draw_capsules(
        missing, res,
        [&](int64_t j, int64_t i_lo, int64_t i_hi) {
          const size_t start = expected.cell_index(i_lo, j);
          for (size_t index = start; index <= start + static_cast<size_t>(i_hi - i_lo); ++index) {
            if (drawn[index] == 0)
              touched.push_back(index);
            ++drawn[index];
          }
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
                const Containment &containment, Buffers &buffers) {
  const std::vector<Capsule> capsules = capsules_of(layer);
  if (capsules == want.capsules)
    return true;
  // The reference's capsules that the layer lacks (flagged by their index) and the layer's that
  // the reference lacks, from one walk over both sorted lists.
  std::vector<char> lacks(want.capsules.size(), 0);
  std::vector<Capsule> missing, others;
  for (size_t k = 0, n = 0; k < want.capsules.size() || n < capsules.size();) {
    if (n == capsules.size() || (k < want.capsules.size() && want.capsules[k] < capsules[n])) {
      lacks[k] = 1;
      missing.push_back(want.capsules[k++]);
    } else if (k == want.capsules.size() || capsules[n] < want.capsules[k]) {
      others.push_back(capsules[n++]);
    } else {
      ++k;
      ++n;
    }
  }
  // Capsules that lie within others draw no cell of their own: a missing one within a shared
  // one takes nothing from the layer, another within a reference capsule adds nothing to it.
  // Capsules with nearly the same ends (a copy aside, or narrower) are tried first, from the
  // sorted list; the grid finds the others.
  const CapsuleGrid *grid = want.grid->get(want.capsules, containment);
  parallel::PeriodicCheck interrupt_check;
  const auto within_reference = [&](const Capsule &inner, bool shared_only) {
    interrupt_check.tick();
    if (grid == nullptr || !Containment::small(inner.a))
      return false;
    const auto contains_inner = [&](size_t k) {
      return !(shared_only && lacks[k]) && containment.within(inner, want.capsules[k]);
    };
    const int64_t room = grid->most_room(containment.reach(inner));
    const auto first = std::ranges::lower_bound(want.capsules, inner.a.x - room, {},
                                                [](const Capsule &c) { return c.a.x; });
    for (auto at = first; at != want.capsules.end() && at->a.x <= inner.a.x + room; ++at)
      if (std::abs(at->a.y - inner.a.y) <= room &&
          contains_inner(static_cast<size_t>(at - want.capsules.begin())))
        return true;
    return grid->any_near(inner.a, contains_inner);
  };
  const bool missing_within_shared = std::ranges::all_of(
      missing, [&](const Capsule &lacked) { return within_reference(lacked, true); });
  if (missing_within_shared)
    std::erase_if(others, [&](const Capsule &other) { return within_reference(other, false); });
  if (missing_within_shared && others.empty()) {
    require_layer_fits(layer, res);
    return true;
  }
  if (!want.bits)
    return denote::occupancy_of_layer(layer, res) == want.occupancy;
  require_layer_fits(layer, res);
  const CellBits &expected = *want.bits;
  bool outside = false;
  const auto stop = [&] { return outside; };
  if (missing_within_shared) {
    // The cells are the shared capsules' (which hold the missing ones') and those of the other
    // capsules: the same set exactly when every cell of those lies in the reference's.
    draw_capsules(
        others, res,
        [&](int64_t j, int64_t i_lo, int64_t i_hi) {
          outside |= !expected.contains(j, i_lo, i_hi);
        },
        stop);
    return !outside;
  }
  // Either way the arithmetic of a capsule's rows costs the most; a row's cells cost a count and
  // a note each for the cover, where the whole layer marks a row's run at once: the cover pays
  // while it draws less than about four fifths as much.
  if (want.cover && 5 * (drawing_cost(missing, res) + drawing_cost(others, res)) <
                        4 * drawing_cost(capsules, res))
    return same_cells_by_cover(want, missing, others, res, buffers);
  CellBits drawn = CellBits::empty_like(expected, buffers.words.take());
  draw_capsules(
      capsules, res,
      [&](int64_t j, int64_t i_lo, int64_t i_hi) {
        if (expected.inside(j, i_lo, i_hi))
          drawn.mark_run(j, i_lo, i_hi);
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
  const Containment containment(res);
  auto check_layer = [&](size_t task) {
    const size_t index = static_cast<size_t>(
        std::upper_bound(first_task.begin(), first_task.end(), task) - first_task.begin() - 1);
    std::atomic_ref<char> candidate_differs(differs[index]);
    if (candidate_differs.load(std::memory_order_relaxed) != 0)
      return;
    const size_t k = task - first_task[index];
    const ir::lo::Layer &layer = candidates[index].layers[k];
    const bool equal =
        layer.z_um == expected[k].z_um && same_cells(layer, expected[k], res, containment, buffers);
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
