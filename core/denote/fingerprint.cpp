#include "denote/fingerprint.h"

#include <vector>

#include "hash/fnv1a128.h"

namespace tolm::denote {

LayerFingerprint::LayerFingerprint(int64_t z_um, int64_t resolution_um)
    : hash_(hash::fnv64_word(hash::fnv64_word(hash::kFnv64Offset, z_um), resolution_um)) {}

uint64_t fingerprint(const LayerOccupancy &layer) {
  LayerFingerprint out(layer.z_um, layer.resolution_um);
  for (const Cell &cell : layer.cells)
    out.add(cell);
  return out.value();
}

uint128 fold_fingerprints(std::span<const uint64_t> layer_fingerprints) {
  uint128 v = hash::kFnv128Offset;
  for (uint64_t f : layer_fingerprints)
    v = (v ^ f) * hash::kFnv128Prime;
  return v;
}

uint128 material_fingerprint(const ir::lo::Program &program, int64_t resolution_um) {
  const Occupancy occupancy = denote_lo(program, resolution_um);
  std::vector<uint64_t> layer_fingerprints;
  layer_fingerprints.reserve(occupancy.layers.size());
  for (const LayerOccupancy &layer : occupancy.layers)
    layer_fingerprints.push_back(fingerprint(layer));
  return fold_fingerprints(layer_fingerprints);
}

} // namespace tolm::denote
