#include "diff/occupancy_by_z.h"

#include <algorithm>
#include <iterator>
#include <numeric>

#include "denote/occupancy.h"
#include "denote/work_bound.h"
#include "parallel/pool.h"

namespace tolm::diff {
namespace {

// Layer indices in ascending Z (stable: layers of one Z keep their plan order).
std::vector<size_t> z_order(std::span<const ir::lo::Layer> layers) {
  std::vector<size_t> order(layers.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return layers[a].z_um < layers[b].z_um; });
  return order;
}

// Unites `cells` into `into`.
void unite(denote::CellSet &into, const denote::CellSet &cells) {
  denote::CellSet united;
  united.reserve(into.size() + cells.size());
  std::set_union(into.begin(), into.end(), cells.begin(), cells.end(), std::back_inserter(united));
  into = std::move(united);
}

using ZRun = PairedOccupancy::ZRun;

// The extrusions of a run of layers, one after the other.
class ExtrusionCursor {
public:
  ExtrusionCursor(std::span<const ir::lo::Layer> layers, const std::vector<size_t> &order, ZRun run)
      : layers_(layers), order_(order), at_(run.begin), end_(run.end) {}

  /// The next extrusion, or nullptr after the last.
  const ir::lo::Toolpath *next() {
    for (; at_ != end_; ++at_, toolpath_ = 0) {
      const auto &toolpaths = layers_[order_[at_]].toolpaths;
      while (toolpath_ < toolpaths.size()) {
        const ir::lo::Toolpath &toolpath = toolpaths[toolpath_++];
        if (ir::lo::is_extrude(toolpath))
          return &toolpath;
      }
    }
    return nullptr;
  }

private:
  std::span<const ir::lo::Layer> layers_;
  const std::vector<size_t> &order_;
  size_t at_, end_;
  size_t toolpath_ = 0;
};

bool same_paths(std::span<const ir::lo::Layer> a, const std::vector<size_t> &order_a, ZRun run_a,
                std::span<const ir::lo::Layer> b, const std::vector<size_t> &order_b, ZRun run_b) {
  ExtrusionCursor ca(a, order_a, run_a), cb(b, order_b, run_b);
  for (;;) {
    const ir::lo::Toolpath *ta = ca.next(), *tb = cb.next();
    if (ta == nullptr || tb == nullptr)
      return ta == tb;
    if (ta->width_um != tb->width_um || ta->path.points != tb->path.points)
      return false;
  }
}

} // namespace

ZOccupancy occupancy_by_z(std::span<const ir::lo::Layer> layers, int64_t resolution_um) {
  std::vector<denote::CellSet> rasters = parallel::map(layers.size(), [&](size_t index) {
    return denote::in_layer(
        index, [&] { return denote::occupancy_of_layer(layers[index], resolution_um).cells; });
  });

  // Layer order within one Z does not matter for a union; sorting the (few) layer indices by Z
  // gives the map's key order directly.
  ZOccupancy out;
  for (size_t index : z_order(layers)) {
    denote::CellSet &cells = rasters[index];
    if (out.empty() || out.back().z_um != layers[index].z_um) {
      out.push_back(ZCells{layers[index].z_um, std::move(cells)});
      continue;
    }
    unite(out.back().cells, cells);
  }
  return out;
}

PairedOccupancy::PairedOccupancy(std::span<const ir::lo::Layer> a, std::span<const ir::lo::Layer> b,
                                 int64_t resolution_um, bool rasterize_same_paths)
    : a_(a), b_(b), resolution_um_(resolution_um), rasterize_same_paths_(rasterize_same_paths),
      order_a_(z_order(a)), order_b_(z_order(b)) {
  // The distinct Zs of both plans with each plan's run of layers there.
  size_t ka = 0, kb = 0;
  while (ka < order_a_.size() || kb < order_b_.size()) {
    const int64_t z = kb == order_b_.size() ||
                              (ka < order_a_.size() && a[order_a_[ka]].z_um < b[order_b_[kb]].z_um)
                          ? a[order_a_[ka]].z_um
                          : b[order_b_[kb]].z_um;
    ZRun run_a{ka, ka}, run_b{kb, kb};
    while (run_a.end < order_a_.size() && a[order_a_[run_a.end]].z_um == z)
      ++run_a.end;
    while (run_b.end < order_b_.size() && b[order_b_[run_b.end]].z_um == z)
      ++run_b.end;
    ka = run_a.end;
    kb = run_b.end;
    runs_.push_back({z, run_a, run_b, same_paths(a, order_a_, run_a, b, order_b_, run_b)});
  }

  // The bound of what each Z's turn will rasterize (a resolution below 1 rasterizes at 1).
  const int64_t res = denote::effective_resolution(resolution_um);
  const std::vector<double> cells = parallel::map(runs_.size(), [&](size_t z) {
    const Entry &run = runs_[z];
    double sum = 0;
    auto add = [&](std::span<const ir::lo::Layer> layers, const std::vector<size_t> &order,
                   ZRun layer_run) {
      for (size_t k = layer_run.begin; k < layer_run.end; ++k)
        sum += denote::capsule_cell_bound(denote::extrusion_paths(layers[order[k]]), res);
    };
    if (!run.same_paths || rasterize_same_paths)
      add(a, order_a_, run.a);
    if (!run.same_paths)
      add(b, order_b_, run.b);
    return sum;
  });
  for (size_t z = 0; z < runs_.size(); ++z)
    runs_[z].cells = cells[z];
}

size_t PairedOccupancy::range_size() { return 32 * parallel::concurrency(); }

size_t PairedOccupancy::range_end(size_t begin) const {
  size_t end = begin + 1;
  double cells = runs_[begin].cells;
  while (end < size() && end - begin < range_size() && cells + runs_[end].cells <= kRangeCells)
    cells += runs_[end++].cells;
  return end;
}

std::vector<ZCellsPair> PairedOccupancy::rasterize(size_t begin, size_t end) const {
  std::vector<ZCellsPair> out;
  out.reserve(end - begin);
  // One task per layer to rasterize: (Z entry, side, layer index).
  struct Task {
    size_t entry;
    bool side_b;
    size_t layer;
  };
  std::vector<Task> tasks;
  for (size_t z = begin; z < end; ++z) {
    const Entry &run = runs_[z];
    const size_t entry = out.size();
    ZCellsPair &pair = out.emplace_back();
    pair.z_um = run.z_um;
    pair.same_paths = run.same_paths;
    if (run.same_paths && !rasterize_same_paths_)
      continue;
    for (size_t k = run.a.begin; k < run.a.end; ++k)
      tasks.push_back({entry, false, order_a_[k]});
    if (run.same_paths)
      continue;
    for (size_t k = run.b.begin; k < run.b.end; ++k)
      tasks.push_back({entry, true, order_b_[k]});
  }
  std::vector<denote::CellSet> rasters = parallel::map(tasks.size(), [&](size_t index) {
    const Task &task = tasks[index];
    return denote::in_layer(task.layer, [&] {
      return denote::occupancy_of_layer(task.side_b ? b_[task.layer] : a_[task.layer],
                                        resolution_um_)
          .cells;
    });
  });

  // Tasks of one Z and side are adjacent and in plan order.
  for (size_t index = 0; index < tasks.size(); ++index) {
    const Task &task = tasks[index];
    denote::CellSet &into = task.side_b ? out[task.entry].b : out[task.entry].a;
    const bool first = index == 0 || tasks[index - 1].entry != task.entry ||
                       tasks[index - 1].side_b != task.side_b;
    if (first)
      into = std::move(rasters[index]);
    else
      unite(into, rasters[index]);
  }
  return out;
}

} // namespace tolm::diff
