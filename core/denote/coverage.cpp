#include "denote/coverage.h"

#include <algorithm>
#include <limits>

#include "denote/capsule.h"
#include "denote/deposit.h"
#include "denote/work_bound.h"

namespace tolm::denote {
namespace {

detail::CoverGrid &thread_grid() {
  thread_local detail::CoverGrid grid;
  return grid;
}

// Within a run, a cell is counted once per path: its word carries the stamp of the last path
// that covered it. The figures are kept in locals, which the grid's stores cannot alias.
void cover_run(uint32_t *words, uint64_t count_cells, uint32_t stamp, uint32_t first_stamp,
               Multiplicity &out) {
  uint64_t cells = 0, redeposited = 0, over_deposited = 0;
  uint32_t most = out.max_multiplicity;
  using detail::CoverGrid;
  for (uint64_t k = 0; k < count_cells; ++k) {
    const uint32_t word = words[k];
    const uint32_t previous = CoverGrid::stamp_of(word);
    if (previous == stamp)
      continue;
    const uint32_t count = previous >= first_stamp ? CoverGrid::count_of(word) + 1 : 1;
    words[k] = CoverGrid::word_of(stamp, count);
    most = std::max(most, count);
    cells += count == 1;
    redeposited += count != 1;
    over_deposited += count == 2;
  }
  out.cells += cells;
  out.redeposited_cells += redeposited;
  out.over_deposited_cells += over_deposited;
  out.max_multiplicity = most;
}

} // namespace

Coverage::Coverage(std::span<const PathRef> paths, int64_t z_um, int64_t res) {
  const auto [box, work] = path_windows(paths, res);
  require_layer_fits(paths, res, z_um, sizeof(CellValue<uint32_t>) + sizeof(Cell), box, work);
  box_ = box;
  if (box.empty())
    return;

  // Over a box not much larger than the capsules' windows the grid pays; otherwise the paths'
  // cell sets are listed and merged.
  constexpr uint128 kCellsPerWindowCell = 4, kAllowance = uint128{1} << 16;
  constexpr uint128 kMostCells = uint128{1} << 28, kHuge = uint128{1} << 100;
  constexpr uint64_t kStamps = detail::CoverGrid::kStamps;
  const uint128 area = box.area();
  if (!(area <= std::min(work, kHuge) * kCellsPerWindowCell + kAllowance && area <= kMostCells &&
        paths.size() < kStamps)) {
    listed_ = sum_over_path_cells<uint32_t>(paths, res, [](size_t, size_t) { return 1u; });
    for (const CellValue<uint32_t> &entry : listed_)
      multiplicity_.add_cell(entry.value);
    return;
  }

  detail::CoverGrid *grid = &thread_grid();
  if (grid->in_use) {
    own_grid_ = std::make_unique<detail::CoverGrid>();
    grid = own_grid_.get();
  }
  grid->in_use = true;
  grid_ = grid;
  try {
    grid->rows = static_cast<uint64_t>(box.height());
    grid->columns = static_cast<uint64_t>(box.width());
    const uint64_t cells = grid->rows * grid->columns;
    if (grid->next_stamp + paths.size() > kStamps) {
      std::fill(grid->words.begin(), grid->words.end(), 0);
      grid->next_stamp = 1;
    }
    if (grid->words.size() < cells)
      grid->words.assign(cells, 0);
    first_stamp_ = grid->next_stamp;
    grid->next_stamp += static_cast<uint32_t>(paths.size());

    uint32_t *words = grid->words.data();
    const uint64_t columns = grid->columns;
    for (size_t k = 0; k < paths.size(); ++k) {
      const uint32_t stamp = first_stamp_ + static_cast<uint32_t>(k);
      for_each_path_segment(paths.subspan(k, 1), [&](const PathSegment &segment) {
        for_each_capsule_run(
            segment.a, segment.b, res, segment.radius, [&](int64_t j, int64_t i_lo, int64_t i_hi) {
              const uint64_t row = static_cast<uint64_t>(j) - static_cast<uint64_t>(box.j0);
              const uint64_t column = static_cast<uint64_t>(i_lo) - static_cast<uint64_t>(box.i0);
              cover_run(words + row * columns + column,
                        static_cast<uint64_t>(i_hi) - static_cast<uint64_t>(i_lo) + 1, stamp,
                        first_stamp_, multiplicity_);
            });
      });
    }
  } catch (...) {
    grid->in_use = false;
    throw;
  }
}

Coverage::~Coverage() {
  if (grid_ == nullptr || own_grid_)
    return;
  grid_->in_use = false;
  if (grid_->words.size() > detail::CoverGrid::kKeptCells) {
    std::vector<uint32_t>().swap(grid_->words);
  }
}

std::vector<CellValue<uint32_t>> Coverage::cells() const {
  if (grid_ == nullptr)
    return listed_;
  std::vector<CellValue<uint32_t>> out;
  out.reserve(multiplicity_.cells);
  for_each_cell([&](const Cell &cell, uint32_t count) { out.push_back({cell, count}); });
  return out;
}

} // namespace tolm::denote
