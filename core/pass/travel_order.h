// The travel-order pass: within each layer, print the extrusions in greedy nearest-neighbour
// order (reversing a path when its far end is nearer) and rebuild the travels between them.
// Extrusions are only permuted and reversed, so every layer's deposited cells are unchanged.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "ir/geometry.h"
#include "ir/lo.h"

namespace tolm::pass {

struct TravelOrder {
  /// Where the search of every layer begins.
  ir::Point start{0, 0};
  /// Whether a path may be printed from its last point to its first.
  bool allow_reverse = true;
};

/// Where an extrusion of a reordered layer came from.
struct Origin {
  /// Its index among the toolpaths of the layer before the pass.
  size_t toolpath = 0;
  /// Whether it runs from the last point of that toolpath to the first.
  bool reversed = false;
};

/// Reorders the extrusions of one layer as `run` does, and returns the origins of the extrusions
/// with points, in their new order: a caller can compare each with the path it came from instead
/// of searching for it.
std::vector<Origin> reorder_layer(const TravelOrder &settings, ir::lo::Layer &layer);

/// Whether the extrusions with points of `after` are, in order, those of `before` that `origins`
/// names (read backwards where reversed), and every extrusion with points of `before` is named
/// once, at the same Z: then both layers hold the same paths up to order and direction, so they
/// deposit the same material. Checked path by path, without searching for any.
bool follows_origins(const ir::lo::Layer &before, const ir::lo::Layer &after,
                     std::span<const Origin> origins);

/// Reorders the extrusions of every layer; travels are dropped and regenerated.
ir::lo::Program run(const TravelOrder &settings, ir::lo::Program program);

} // namespace tolm::pass
