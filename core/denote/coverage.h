// A layer's deposit multiplicity held for queries: per cell the number of distinct paths whose
// capsules cover it, drawn run by run into a grid the calling thread keeps from layer to layer,
// with the deposit's statistics gathered while drawing. The check asks it which cells are
// covered and reads the statistics without ever listing the cells; `deposit_of` lists them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "denote/cells.h"
#include "denote/occupancy.h"

namespace tolm::denote {

/// How much of a layer is covered more than once.
struct Multiplicity {
  /// Covered cells.
  uint64_t cells = 0;
  /// Covered cells with multiplicity above 1.
  uint64_t over_deposited_cells = 0;
  /// The sum over covered cells of (multiplicity - 1).
  uint64_t redeposited_cells = 0;
  /// The largest multiplicity, 0 when nothing is covered.
  uint32_t max_multiplicity = 0;

  /// Counts one covered cell that `count` (at least 1) paths cover.
  void add_cell(uint32_t count) {
    ++cells;
    over_deposited_cells += count > 1;
    redeposited_cells += count - 1;
    max_multiplicity = std::max(max_multiplicity, count);
  }
};

namespace detail {
struct CoverGrid;
}

/// The deposit of `paths` at `res` (at least 1), drawn once and then queried. Throws
/// WorkTooLarge as `deposit_of` does when the layer's cells could not fit in memory.
class Coverage {
public:
  Coverage(std::span<const PathRef> paths, int64_t z_um, int64_t res);
  ~Coverage();
  Coverage(const Coverage &) = delete;
  Coverage &operator=(const Coverage &) = delete;

  const Multiplicity &multiplicity() const { return multiplicity_; }

  /// A box around every covered cell.
  const CellBox &box() const { return box_; }

  /// Whether some path covers cell (i, j).
  bool covers(int64_t i, int64_t j) const;

  /// Calls `visit(cell, count)` for every covered cell, ordered by i, then j.
  template <class Visit> void for_each_cell(Visit &&visit) const;

  /// The covered cells with their counts, ordered by i, then j.
  std::vector<CellValue<uint32_t>> cells() const;

private:
  CellBox box_;
  Multiplicity multiplicity_;
  // The grid (dense case): the thread's own, or one of this object's while the thread's is in
  // use by another Coverage further up the stack.
  detail::CoverGrid *grid_ = nullptr;
  std::unique_ptr<detail::CoverGrid> own_grid_;
  uint32_t first_stamp_ = 0;
  // The cells listed (sparse case: a box much larger than the capsules' windows).
  std::vector<CellValue<uint32_t>> listed_;
};

namespace detail {

/// A grid reused from layer to layer. Per cell, row by row, one 32-bit word: the stamp of the last
/// path that covered it (high half) and the paths of its layer covering it (low half). A layer's
/// paths take stamps above every stamp used before, so a word whose stamp is older than the
/// layer's first holds nothing for it and the grid needs no clearing between layers; it is
/// cleared when the stamps run out. A layer of more paths than stamps is listed instead.
struct CoverGrid {
  std::vector<uint32_t> words;
  uint64_t rows = 0, columns = 0;
  uint32_t next_stamp = 1;
  bool in_use = false;

  static constexpr uint32_t kStamps = 0xffff;
  static constexpr uint32_t stamp_of(uint32_t word) { return word >> 16; }
  static constexpr uint32_t count_of(uint32_t word) { return word & 0xffff; }
  static constexpr uint32_t word_of(uint32_t stamp, uint32_t count) { return stamp << 16 | count; }
  /// Grids above this many cells are released after use rather than kept for the next layer.
  static constexpr uint64_t kKeptCells = uint64_t{1} << 23;
};

} // namespace detail

inline bool Coverage::covers(int64_t i, int64_t j) const {
  if (box_.empty() || i < box_.i0 || i > box_.i1 || j < box_.j0 || j > box_.j1)
    return false;
  if (grid_ == nullptr)
    return std::ranges::binary_search(listed_, Cell{i, j}, {}, &CellValue<uint32_t>::cell);
  const uint64_t row = static_cast<uint64_t>(j) - static_cast<uint64_t>(box_.j0);
  const uint64_t column = static_cast<uint64_t>(i) - static_cast<uint64_t>(box_.i0);
  return detail::CoverGrid::stamp_of(grid_->words[row * grid_->columns + column]) >= first_stamp_;
}

template <class Visit> void Coverage::for_each_cell(Visit &&visit) const {
  if (grid_ == nullptr) {
    for (const CellValue<uint32_t> &entry : listed_)
      visit(entry.cell, entry.value);
    return;
  }
  // The words run row by row; a bit per covered cell, column by column (each column padded to
  // whole words), reads them out by i, then j.
  const detail::CoverGrid &grid = *grid_;
  const uint64_t words_per_column = (grid.rows - 1) / 64 + 1;
  std::vector<uint64_t> marks(grid.columns * words_per_column, 0);
  for (uint64_t row = 0; row < grid.rows; ++row) {
    const uint32_t *words = grid.words.data() + row * grid.columns;
    for (uint64_t column = 0; column < grid.columns; ++column)
      if (detail::CoverGrid::stamp_of(words[column]) >= first_stamp_)
        marks[column * words_per_column + row / 64] |= uint64_t{1} << (row % 64);
  }
  for (uint64_t column = 0; column < grid.columns; ++column) {
    const uint64_t *column_marks = marks.data() + column * words_per_column;
    const int64_t i = box_.i0 + static_cast<int64_t>(column);
    for (uint64_t w = 0; w < words_per_column; ++w)
      for (uint64_t word = column_marks[w]; word != 0; word &= word - 1) {
        const uint64_t row = w * 64 + static_cast<uint64_t>(std::countr_zero(word));
        visit(Cell{i, box_.j0 + static_cast<int64_t>(row)},
              detail::CoverGrid::count_of(grid.words[row * grid.columns + column]));
      }
  }
}

} // namespace tolm::denote
