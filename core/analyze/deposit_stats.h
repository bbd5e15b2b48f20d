// Over-deposition statistics from the deposit multiplicity: how much material is laid twice.
#pragma once

#include <algorithm>
#include <cstdint>

#include "denote/coverage.h"
#include "ir/lo.h"
#include "json/fields.h"

namespace tolm::analyze {

struct DepositStats {
  /// The resolution used (at least 1).
  int64_t resolution_um = 1;
  /// Covered cells summed over layers (a cell covered in two layers counts twice).
  uint64_t total_cells = 0;
  /// Covered cells with multiplicity above 1.
  uint64_t over_deposited_cells = 0;
  /// The sum over covered cells of (multiplicity - 1).
  uint64_t redeposited_cells = 0;
  /// The largest multiplicity, 0 when nothing is covered.
  uint32_t max_multiplicity = 0;

  /// Adds the figures of covered cells counted by the rasterizer (a layer's, or several).
  void add(const denote::Multiplicity &counted) {
    total_cells += counted.cells;
    over_deposited_cells += counted.over_deposited_cells;
    redeposited_cells += counted.redeposited_cells;
    max_multiplicity = std::max(max_multiplicity, counted.max_multiplicity);
  }

  static constexpr auto kJson =
      json::object_form("DepositStats", json::field("resolution_um", &DepositStats::resolution_um),
                        json::field("total_cells", &DepositStats::total_cells),
                        json::field("over_deposited_cells", &DepositStats::over_deposited_cells),
                        json::field("redeposited_cells", &DepositStats::redeposited_cells),
                        json::field("max_multiplicity", &DepositStats::max_multiplicity));
};

/// Layers are rasterized in parallel; the counting runs in layer order.
DepositStats deposit_stats(const ir::lo::Program &program, int64_t resolution_um);

void write_deposit_stats(json::Writer &writer, const DepositStats &stats);

} // namespace tolm::analyze
