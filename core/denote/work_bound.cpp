#include "denote/work_bound.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include <unistd.h>

#include "denote/capsule.h"

namespace tolm::denote {

WorkTooLarge::WorkTooLarge(std::optional<size_t> layer_index, std::string layer_detail)
    : message_(layer_index ? "layer " + std::to_string(*layer_index) + " " + layer_detail
                           : "layer " + layer_detail),
      layer_detail_(std::move(layer_detail)) {}

WorkTooLarge WorkTooLarge::in_layer(size_t index) const {
  if (layer_detail_.empty())
    return *this;
  return WorkTooLarge(index, layer_detail_);
}

uint64_t physical_memory_bytes() {
  static const uint64_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
      return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  }();
  return bytes;
}

std::string approximate(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2g", value);
  std::string text = buffer;
  // "2.5e+25" -> "2.5e25", "1e-05" -> "1e-5".
  const size_t e = text.find('e');
  if (e == std::string::npos)
    return text;
  std::string exponent = text.substr(e + 1);
  const bool negative = exponent.front() == '-';
  exponent.erase(0, exponent.find_first_not_of("+-0"));
  return text.substr(0, e + 1) + (negative ? "-" : "") + (exponent.empty() ? "0" : exponent);
}

void require_fits(double count, size_t bytes_each, const std::string &subject,
                  std::string_view unit, const std::string &cause) {
  if (count * static_cast<double>(bytes_each) <= static_cast<double>(physical_memory_bytes()))
    return;
  throw WorkTooLarge(subject + " would cover about " + approximate(count) + " " +
                     std::string(unit) + ": " + cause);
}

double capsule_cells_bound(ir::Point a, ir::Point b, double radius, int64_t res,
                           const CellBox &window) {
  const double dres = static_cast<double>(res);
  const double widened = radius + 2 * kHalfDiagonal * dres;
  const double dx = static_cast<double>(b.x) - static_cast<double>(a.x);
  const double dy = static_cast<double>(b.y) - static_cast<double>(a.y);
  const double length = std::sqrt(dx * dx + dy * dy);
  const double capsule = 2 * widened * length + std::numbers::pi * widened * widened;
  return std::min(capsule / (dres * dres), static_cast<double>(window.area()));
}

namespace {

// What the bound of one layer found: the bound and its largest contributors.
struct LayerWork {
  double cells = 0.0;
  double widest_bead_um = 0.0;
  CellBox box;
  double min_x = 0.0, max_x = 0.0, min_y = 0.0, max_y = 0.0;
};

LayerWork layer_work(std::span<const PathRef> paths, int64_t res) {
  LayerWork work;
  bool any = false;
  auto add = [&](ir::Point a, ir::Point b, double radius) {
    const CellBox window = capsule_window(a, b, res, radius);
    work.cells += capsule_cells_bound(a, b, radius, res, window);
    work.box.add(window);
    const double lo_x = static_cast<double>(std::min(a.x, b.x));
    const double hi_x = static_cast<double>(std::max(a.x, b.x));
    const double lo_y = static_cast<double>(std::min(a.y, b.y));
    const double hi_y = static_cast<double>(std::max(a.y, b.y));
    work.min_x = any ? std::min(work.min_x, lo_x) : lo_x;
    work.max_x = any ? std::max(work.max_x, hi_x) : hi_x;
    work.min_y = any ? std::min(work.min_y, lo_y) : lo_y;
    work.max_y = any ? std::max(work.max_y, hi_y) : hi_y;
    any = true;
  };
  for (const PathRef &path : paths) {
    const double width = static_cast<double>(std::max<int64_t>(path.width_um, 0));
    const auto &points = path.points;
    if (points.empty())
      continue;
    work.widest_bead_um = std::max(work.widest_bead_um, width);
    if (points.size() == 1)
      add(points[0], points[0], width / 2);
    for (size_t k = 0; k + 1 < points.size(); ++k)
      add(points[k], points[k + 1], width / 2);
  }
  work.cells = std::min(work.cells, static_cast<double>(work.box.area()));
  return work;
}

} // namespace

double capsule_cell_bound(std::span<const PathRef> paths, int64_t res) {
  return layer_work(paths, res).cells;
}

void require_layer_fits(std::span<const PathRef> paths, int64_t res, std::optional<int64_t> z_um,
                        size_t bytes_per_cell) {
  const LayerWork work = layer_work(paths, res);
  if (work.cells * static_cast<double>(bytes_per_cell) <=
      static_cast<double>(physical_memory_bytes()))
    return;
  // The widest bead's disc alone, or else the spread of the coordinates, is what to name.
  const double dres = static_cast<double>(res);
  const double disc = std::numbers::pi * work.widest_bead_um * work.widest_bead_um / 4;
  const std::string cause = disc / (dres * dres) * static_cast<double>(bytes_per_cell) >
                                    static_cast<double>(physical_memory_bytes()) / 2
                                ? "a bead of width " + approximate(work.widest_bead_um) + " µm"
                                : "coordinates spanning " + approximate(work.max_x - work.min_x) +
                                      " by " + approximate(work.max_y - work.min_y) + " µm";
  const std::string amount = "at " + std::to_string(res) + " µm would cover about " +
                             approximate(work.cells) + " cells: " + cause;
  if (!z_um)
    throw WorkTooLarge("a path " + amount);
  throw WorkTooLarge(std::nullopt, "(z " + std::to_string(*z_um) + " µm) " + amount);
}

void require_layer_fits(std::span<const PathRef> paths, int64_t res, std::optional<int64_t> z_um,
                        size_t bytes_per_cell, const CellBox &windows_box, uint128 window_cells) {
  const double quick = static_cast<double>(std::min(window_cells, windows_box.area()));
  if (quick * static_cast<double>(bytes_per_cell) <= static_cast<double>(physical_memory_bytes()))
    return;
  require_layer_fits(paths, res, z_um, bytes_per_cell);
}

} // namespace tolm::denote
