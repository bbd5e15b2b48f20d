#include "pass/travel_order.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "parallel/interrupt.h"

namespace tolm::pass {
namespace {

// What decides a choice: the squared distance to the end, then the candidate's place in the
// layer, then its first point before its last.
struct Choice {
  double distance2 = std::numeric_limits<double>::infinity();
  uint32_t candidate = std::numeric_limits<uint32_t>::max();
  bool last = false;
  bool operator<(const Choice &other) const {
    if (distance2 != other.distance2)
      return distance2 < other.distance2;
    if (candidate != other.candidate)
      return candidate < other.candidate;
    return last < other.last;
  }
};

// The candidates' ends in a uniform grid of square buckets, for a nearest-end search that visits
// rings of buckets outward from the current position and stops once no unvisited bucket can
// hold an end at most as near as the best one found. The search computes the same squared
// distances as a scan of every end and picks the least by the same order, so its choice is the
// scan's. A bucket drops the ends of taken candidates as it is visited, and the grid is rebuilt
// over the ends left once half of its ends are taken, so that sparse stragglers stay cheap.
class EndGrid {
public:
  EndGrid(std::span<const ir::Point> firsts, std::span<const ir::Point> lasts, bool with_lasts)
      : firsts_(firsts), lasts_(lasts), taken_(firsts.size(), 0) {
    ends_.reserve(firsts.size() * (with_lasts ? 2 : 1));
    for (uint32_t k = 0; k < firsts.size(); ++k) {
      ends_.push_back(k * 2);
      if (with_lasts)
        ends_.push_back(k * 2 + 1);
    }
    build();
  }

  /// The nearest end of a candidate not yet taken (there must be one).
  Choice nearest(ir::Point position) {
    const auto [pi, pj] = bucket_of(position);
    Choice best;
    const int64_t most = std::max(columns_, rows_);
    for (int64_t ring = 0; ring <= most; ++ring) {
      // Every end in ring r lies at least r - 1 buckets from the position's bucket. Rounding
      // may put a point on the wrong side of a bucket's edge, but only within a billionth of a
      // bucket of it (the bucket coordinates stay below 5000), which the factors absorb
      // together with the rounding of the distances.
      if (ring >= 2 && std::isfinite(best.distance2)) {
        const double gap = static_cast<double>(ring - 1) * size_ * (1 - 0x1p-30);
        if (gap * gap > best.distance2 * (1 + 0x1p-30))
          break;
      }
      const int64_t j0 = pj - ring, j1 = pj + ring, i0 = pi - ring, i1 = pi + ring;
      const int64_t i_lo = std::max<int64_t>(i0, 0), i_hi = std::min(i1, columns_ - 1);
      for (int64_t j = std::max<int64_t>(j0, 0); j <= std::min(j1, rows_ - 1); ++j) {
        const size_t row = static_cast<size_t>(j * columns_);
        if (j == j0 || j == j1) {
          for (int64_t i = i_lo; i <= i_hi; ++i)
            visit(row + static_cast<size_t>(i), position, best);
          continue;
        }
        if (i0 >= 0)
          visit(row + static_cast<size_t>(i0), position, best);
        if (i1 < columns_)
          visit(row + static_cast<size_t>(i1), position, best);
      }
    }
    return best;
  }

  void take(uint32_t candidate) {
    taken_[candidate] = 1;
    if (++taken_since_build_ * 2 > live_at_build_ && live_at_build_ > kFewEnds)
      build();
  }

private:
  static constexpr size_t kFewEnds = 64;

  ir::Point end_point(uint32_t end) const {
    return (end & 1) != 0 ? lasts_[end / 2] : firsts_[end / 2];
  }

  std::pair<int64_t, int64_t> bucket_of(ir::Point p) const {
    auto axis = [this](int64_t value, int64_t origin, int64_t count) {
      const double q =
          std::floor((static_cast<double>(value) - static_cast<double>(origin)) / size_);
      return static_cast<int64_t>(std::clamp(q, 0.0, static_cast<double>(count - 1)));
    };
    return {axis(p.x, min_.x, columns_), axis(p.y, min_.y, rows_)};
  }

  void visit(size_t bucket, ir::Point position, Choice &best) {
    uint32_t *begin = ends_.data() + starts_[bucket];
    uint32_t &live = live_[bucket];
    for (uint32_t n = 0; n < live;) {
      const uint32_t end = begin[n];
      if (taken_[end / 2] != 0) {
        begin[n] = begin[--live];
        continue;
      }
      const ir::Point p = end_point(end);
      const double dx = static_cast<double>(position.x) - static_cast<double>(p.x);
      const double dy = static_cast<double>(position.y) - static_cast<double>(p.y);
      const Choice choice{dx * dx + dy * dy, end / 2, (end & 1) != 0};
      if (choice < best)
        best = choice;
      ++n;
    }
  }

  // Buckets the ends not yet taken, about one per bucket, in one array grouped by bucket.
  void build() {
    std::erase_if(ends_, [this](uint32_t end) { return taken_[end / 2] != 0; });
    live_at_build_ = ends_.size();
    taken_since_build_ = 0;
    double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x;
    double hi_x = -lo_x, hi_y = -lo_x;
    min_ = ir::Point{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()};
    for (uint32_t end : ends_) {
      const ir::Point p = end_point(end);
      min_.x = std::min(min_.x, p.x);
      min_.y = std::min(min_.y, p.y);
      lo_x = std::min(lo_x, static_cast<double>(p.x));
      lo_y = std::min(lo_y, static_cast<double>(p.y));
      hi_x = std::max(hi_x, static_cast<double>(p.x));
      hi_y = std::max(hi_y, static_cast<double>(p.y));
    }
    const double count = static_cast<double>(std::max<size_t>(ends_.size(), 1));
    const double extent = ends_.empty() ? 1.0 : std::max({hi_x - lo_x, hi_y - lo_y, 1.0});
    const double per_side = std::clamp(std::ceil(std::sqrt(count)), 1.0, 4096.0);
    size_ = extent / per_side * (1 + 0x1p-20);
    columns_ =
        static_cast<int64_t>(std::clamp(std::floor((hi_x - lo_x) / size_) + 1, 1.0, per_side + 1));
    rows_ =
        static_cast<int64_t>(std::clamp(std::floor((hi_y - lo_y) / size_) + 1, 1.0, per_side + 1));
    if (ends_.empty())
      columns_ = rows_ = 1;
    const size_t buckets = static_cast<size_t>(columns_ * rows_);
    std::vector<uint32_t> bucket(ends_.size());
    starts_.assign(buckets + 1, 0);
    for (size_t n = 0; n < ends_.size(); ++n) {
      const auto [i, j] = bucket_of(end_point(ends_[n]));
      bucket[n] = static_cast<uint32_t>(j * columns_ + i);
      ++starts_[bucket[n] + 1];
    }
    for (size_t b = 0; b < buckets; ++b)
      starts_[b + 1] += starts_[b];
    live_.assign(buckets, 0);
    std::vector<uint32_t> grouped(ends_.size());
    for (size_t n = 0; n < ends_.size(); ++n)
      grouped[starts_[bucket[n]] + live_[bucket[n]]++] = ends_[n];
    ends_ = std::move(grouped);
  }

  std::span<const ir::Point> firsts_, lasts_;
  std::vector<char> taken_;
  std::vector<uint32_t> ends_;   // candidate * 2 + (1 for its last point), grouped by bucket
  std::vector<uint32_t> starts_; // where each bucket's ends begin in ends_
  std::vector<uint32_t> live_;   // how many of a bucket's ends may still be untaken
  ir::Point min_{};
  double size_ = 1;
  int64_t columns_ = 1, rows_ = 1;
  size_t live_at_build_ = 0, taken_since_build_ = 0;
};

} // namespace

std::vector<Origin> reorder_layer(const TravelOrder &settings, ir::lo::Layer &layer) {
  std::vector<ir::lo::Toolpath> candidates;
  std::vector<size_t> candidate_index;
  std::vector<ir::lo::Toolpath> empties;
  for (size_t index = 0; index < layer.toolpaths.size(); ++index) {
    ir::lo::Toolpath &toolpath = layer.toolpaths[index];
    if (!ir::lo::is_extrude(toolpath))
      continue;
    if (toolpath.path.points.empty()) {
      empties.push_back(std::move(toolpath));
    } else {
      candidates.push_back(std::move(toolpath));
      candidate_index.push_back(index);
    }
  }

  // Greedy nearest end: from the current position, the candidate whose first (or, reversing,
  // last) point is nearest; ties go to the earlier candidate, then to its first point.
  std::vector<ir::Point> firsts, lasts;
  firsts.reserve(candidates.size());
  lasts.reserve(candidates.size());
  for (const ir::lo::Toolpath &toolpath : candidates) {
    firsts.push_back(toolpath.path.points.front());
    lasts.push_back(toolpath.path.points.back());
  }
  std::vector<ir::lo::Toolpath> ordered;
  ordered.reserve(candidates.size() + empties.size());
  std::vector<Origin> origins;
  origins.reserve(candidates.size());
  EndGrid grid(firsts, lasts, settings.allow_reverse);
  ir::Point position = settings.start;
  for (size_t left = candidates.size(); left > 0; --left) {
    parallel::count_work(1);
    const Choice choice = grid.nearest(position);
    grid.take(choice.candidate);
    ir::lo::Toolpath chosen = std::move(candidates[choice.candidate]);
    const bool reversed = choice.last && chosen.path.points.size() >= 2;
    if (reversed)
      std::reverse(chosen.path.points.begin(), chosen.path.points.end());
    origins.push_back(Origin{candidate_index[choice.candidate], reversed});
    position = chosen.path.points.back();
    ordered.push_back(std::move(chosen));
  }
  for (ir::lo::Toolpath &toolpath : empties)
    ordered.push_back(std::move(toolpath));

  layer.toolpaths.clear();
  layer.toolpaths.reserve(ordered.size() * 2);
  bool have_end = false;
  ir::Point end{};
  for (ir::lo::Toolpath &toolpath : ordered) {
    if (toolpath.path.points.empty()) {
      layer.toolpaths.push_back(std::move(toolpath));
      continue;
    }
    const ir::Point first = toolpath.path.points.front();
    if (have_end && end != first) {
      ir::lo::Toolpath travel;
      travel.kind = ir::lo::Travel{};
      travel.path.points = {end, first};
      travel.width_um = 0;
      layer.toolpaths.push_back(std::move(travel));
    }
    end = toolpath.path.points.back();
    have_end = true;
    layer.toolpaths.push_back(std::move(toolpath));
  }
  return origins;
}

bool follows_origins(const ir::lo::Layer &before, const ir::lo::Layer &after,
                     std::span<const Origin> origins) {
  if (before.z_um != after.z_um)
    return false;
  std::vector<bool> used(before.toolpaths.size(), false);
  size_t next = 0;
  for (const ir::lo::Toolpath &toolpath : after.toolpaths) {
    if (!ir::lo::is_extrude(toolpath) || toolpath.path.points.empty())
      continue;
    if (next == origins.size())
      return false;
    const Origin origin = origins[next++];
    if (origin.toolpath >= before.toolpaths.size() || used[origin.toolpath])
      return false;
    used[origin.toolpath] = true;
    const ir::lo::Toolpath &source = before.toolpaths[origin.toolpath];
    const std::vector<ir::Point> &points = toolpath.path.points, &from = source.path.points;
    if (!ir::lo::is_extrude(source) || source.width_um != toolpath.width_um ||
        from.size() != points.size())
      return false;
    if (origin.reversed ? !std::equal(points.begin(), points.end(), from.rbegin()) : points != from)
      return false;
  }
  if (next != origins.size())
    return false;
  // No extrusion with points of `before` may be left out.
  for (size_t index = 0; index < before.toolpaths.size(); ++index)
    if (!used[index] && ir::lo::is_extrude(before.toolpaths[index]) &&
        !before.toolpaths[index].path.points.empty())
      return false;
  return true;
}

ir::lo::Program run(const TravelOrder &settings, ir::lo::Program program) {
  for (ir::lo::Layer &layer : program.layers)
    reorder_layer(settings, layer);
  return program;
}

} // namespace tolm::pass
