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
void cover_run(uint64_t *words, uint64_t count_cells, uint64_t stamp, uint64_t first_stamp,
               uint64_t *marks, uint64_t first_mark, uint64_t mark_stride, Multiplicity &out) {
  uint64_t cells = 0, redeposited = 0, over_deposited = 0;
  uint32_t most = out.max_multiplicity;
  for (uint64_t k = 0; k < count_cells; ++k) {
    const uint64_t word = words[k];
    const uint64_t previous = word >> 32;
    if (previous == stamp)
      continue;
    const uint32_t count = previous >= first_stamp ? static_cast<uint32_t>(word) + 1 : 1;
    words[k] = stamp << 32 | count;
    most = std::max(most, count);
    if (count == 1) {
      ++cells;
      const uint64_t mark = first_mark + k * mark_stride;
      marks[mark / 64] |= uint64_t{1} << (mark % 64);
    } else {
      ++redeposited;
      over_deposited += count == 2;
    }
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
  constexpr uint64_t kStamps = std::numeric_limits<uint32_t>::max();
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
    grid->words_per_column = (grid->rows - 1) / 64 + 1;
    const uint64_t cells = grid->rows * grid->columns;
    if (grid->next_stamp + paths.size() > kStamps) {
      std::fill(grid->words.begin(), grid->words.end(), 0);
      grid->next_stamp = 1;
    }
    if (grid->words.size() < cells)
      grid->words.assign(cells, 0);
    grid->marks.assign(grid->columns * grid->words_per_column, 0);
    first_stamp_ = grid->next_stamp;
    grid->next_stamp += static_cast<uint32_t>(paths.size());

    uint64_t *words = grid->words.data();
    uint64_t *marks = grid->marks.data();
    const uint64_t columns = grid->columns, mark_stride = grid->words_per_column * 64;
    for (size_t k = 0; k < paths.size(); ++k) {
      const uint64_t stamp = first_stamp_ + k;
      for_each_path_segment(paths.subspan(k, 1), [&](const PathSegment &segment) {
        for_each_capsule_run(
            segment.a, segment.b, res, segment.radius, [&](int64_t j, int64_t i_lo, int64_t i_hi) {
              const uint64_t row = static_cast<uint64_t>(j) - static_cast<uint64_t>(box.j0);
              const uint64_t column = static_cast<uint64_t>(i_lo) - static_cast<uint64_t>(box.i0);
              cover_run(words + row * columns + column,
                        static_cast<uint64_t>(i_hi) - static_cast<uint64_t>(i_lo) + 1, stamp,
                        first_stamp_, marks, column * mark_stride + row, mark_stride,
                        multiplicity_);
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
    std::vector<uint64_t>().swap(grid_->words);
    std::vector<uint64_t>().swap(grid_->marks);
  }
}

bool Coverage::covers(int64_t i, int64_t j) const {
  if (box_.empty() || i < box_.i0 || i > box_.i1 || j < box_.j0 || j > box_.j1)
    return false;
  if (grid_ == nullptr)
    return std::ranges::binary_search(listed_, Cell{i, j}, {}, &CellValue<uint32_t>::cell);
  const uint64_t row = static_cast<uint64_t>(j) - static_cast<uint64_t>(box_.j0);
  const uint64_t column = static_cast<uint64_t>(i) - static_cast<uint64_t>(box_.i0);
  return (grid_->words[row * grid_->columns + column] >> 32) >= first_stamp_;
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
