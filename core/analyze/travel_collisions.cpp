#include "analyze/travel_collisions.h"

#include <algorithm>

#include "denote/crossings.h"

namespace tolm::analyze {

uint64_t crossed_cells(const ir::lo::Layer &layer, const denote::LayerOccupancy &occupancy,
                       int64_t res) {
  const denote::CellSet &occupied = occupancy.cells;
  if (occupied.empty())
    return 0;
  uint64_t crossed = 0;
  std::vector<denote::Cell> cells;
  for (const ir::lo::Toolpath &toolpath : layer.toolpaths)
    if (ir::lo::is_travel(toolpath))
      crossed += denote::crossed_cells(
          toolpath.path.points, res, denote::kEveryCell,
          [&](const denote::Cell &cell) { return std::ranges::binary_search(occupied, cell); },
          cells);
  return crossed;
}

TravelCollisions travel_collisions(const ir::lo::Program &program, int64_t resolution_um) {
  TravelCollisions report;
  const int64_t res = denote::effective_resolution(resolution_um);
  report.resolution_um = res;
  const denote::Occupancy occupancy = denote::denote_lo(program, res);
  report.per_layer.reserve(program.layers.size());
  for (size_t index = 0; index < program.layers.size(); ++index) {
    const ir::lo::Layer &layer = program.layers[index];
    const uint64_t crossed = crossed_cells(layer, occupancy.layers[index], res);
    report.per_layer.push_back(LayerCollisions{layer.z_um, crossed});
    report.total += crossed;
  }
  return report;
}

void write_travel_collisions(json::Writer &writer, const TravelCollisions &report) {
  json::encode(writer, report);
}

} // namespace tolm::analyze
