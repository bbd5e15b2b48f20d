#include "analyze/deposit_stats.h"

#include "denote/deposit.h"

namespace tolm::analyze {

DepositStats deposit_stats(const ir::lo::Program &program, int64_t resolution_um) {
  DepositStats stats;
  stats.resolution_um = denote::effective_resolution(resolution_um);
  const denote::Deposit deposit = denote::denote_lo_deposit(program, stats.resolution_um);
  denote::Multiplicity counted;
  for (const denote::LayerDeposit &layer : deposit.layers)
    for (const denote::CellCount &cell : layer.cells)
      counted.add_cell(cell.value);
  stats.add(counted);
  return stats;
}

void write_deposit_stats(json::Writer &writer, const DepositStats &stats) {
  json::encode(writer, stats);
}

} // namespace tolm::analyze
