// Bounding a rasterization before it starts: a layer whose cells could not fit in the machine's
// memory is refused at once with a message naming what makes it so large, instead of allocating
// until the allocator or the kernel stops the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "denote/occupancy.h"

namespace tolm::denote {

/// Thrown before work whose result could not fit in memory; the binding raises it as MemoryError
/// with its message. A std::bad_alloc, so that code which completes without a result it could
/// not afford (an edit's cell comparison) treats it as any failed allocation.
class WorkTooLarge : public std::bad_alloc {
public:
  /// The whole message.
  explicit WorkTooLarge(std::string message) : message_(std::move(message)) {}
  /// A layer's: "layer `index` `layer_detail`", or "layer `layer_detail`" while the index is
  /// not known.
  WorkTooLarge(std::optional<size_t> layer_index, std::string layer_detail);

  const char *what() const noexcept override { return message_.c_str(); }
  const std::string &message() const { return message_; }
  /// The same error with the layer's index, for a layer's error; else the same error.
  WorkTooLarge in_layer(size_t index) const;

private:
  std::string message_;
  std::string layer_detail_;
};

/// The bytes of physical memory (sysconf, asked once), or the address space where the system
/// does not say.
uint64_t physical_memory_bytes();

/// A number in two significant digits with a short exponent ("2.5e25", "400").
std::string approximate(double value);

/// Throws WorkTooLarge when `count` items of `bytes_each` bytes exceed physical memory; the
/// message is "`subject` would cover about `count` `unit`: `cause`".
void require_fits(double count, size_t bytes_each, const std::string &subject,
                  std::string_view unit, const std::string &cause);

/// A bound on the cells the capsule of segment a-b (bead radius `radius`, candidate window
/// `window`) marks at `res`: the cells of its window, or the area of the capsule widened by a cell
/// diagonal over a cell's area where that is smaller (each marked cell's centre lies within the
/// reach, so the cell lies within the reach plus half a diagonal). A long slanted segment's
/// window is its whole bounding box, nearly all of it unmarked.
double capsule_cells_bound(ir::Point a, ir::Point b, double radius, int64_t res,
                           const CellBox &window);

/// An upper bound on the distinct cells the capsules of `paths` cover at `res` (at least 1): per
/// segment the area of its capsule widened by a cell diagonal over the area of a cell (each
/// cell it marks lies inside that capsule, and cells do not overlap), summed, and at most the
/// cells of the box around every segment's window.
double capsule_cell_bound(std::span<const PathRef> paths, int64_t res);

/// Throws WorkTooLarge when the cells of `paths` at `res`, `bytes_per_cell` each, could exceed
/// physical memory; the message names the layer by its Z (a path when `z_um` is not given), the
/// resolution and the widest bead or the extent of the coordinates ("layer (z 200 µm) at 200 µm
/// would cover about 2.5e25 cells: a bead of width 1e18 µm"; `in_layer` adds the index).
void require_layer_fits(std::span<const PathRef> paths, int64_t res, std::optional<int64_t> z_um,
                        size_t bytes_per_cell);

/// As above, for a caller that already has the box around every segment's window and the sum of
/// the windows' areas: the capsules are measured only when these do not show that the cells fit.
void require_layer_fits(std::span<const PathRef> paths, int64_t res, std::optional<int64_t> z_um,
                        size_t bytes_per_cell, const CellBox &windows_box, uint128 window_cells);

/// Runs `rasterize()` for layer `index`: a WorkTooLarge it throws is thrown again with the
/// layer's index in its message.
template <class F> auto in_layer(size_t index, F &&rasterize) -> decltype(rasterize()) {
  try {
    return rasterize();
  } catch (const WorkTooLarge &error) {
    throw error.in_layer(index);
  }
}

} // namespace tolm::denote
