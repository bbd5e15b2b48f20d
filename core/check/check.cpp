#include "check/check.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "analyze/deposit_stats.h"
#include "analyze/program_stats.h"
#include "backend/emit_settings.h"
#include "backend/gcode.h"
#include "denote/capsule.h"
#include "denote/coverage.h"
#include "denote/crossings.h"
#include "denote/deposit.h"
#include "denote/fingerprint.h"
#include "denote/occupancy.h"
#include "denote/work_bound.h"
#include "frontend/gcode/parser.h"
#include "hash/canonical.h"
#include "hash/fnv1a64.h"
#include "ir/length.h"
#include "kinematics/print_time.h"
#include "parallel/interrupt.h"
#include "parallel/pool.h"
#include "pass/travel_order.h"
#include "util/abort.h"
#include "util/numeric.h"

namespace tolm::check {
namespace {

/// How many of the layers with the most crossed cells the report names.
constexpr size_t kWorstLayers = 5;

/// What one layer contributes to the report.
struct LayerResult {
  int64_t z_um = 0;
  double seconds = 0.0;
  /// Points outside the profile's bed (for the printability record).
  uint64_t out_of_profile_points = 0;
  std::array<bool, 4> roles{};

  denote::Multiplicity deposit;
  /// The layer's occupancy fingerprint, when the caller asked for the identities.
  uint64_t fingerprint = 0;
  TravelCrossings cleared_crossings;
  TravelCrossings bare_crossings;
  Rewrite rewrite;
};

/// An extrusion path read in the direction in which its points compare lowest, so that a path
/// and its reverse read the same.
struct CanonicalPath {
  std::span<const ir::Point> points;
  bool reversed = false;
  int64_t width_um = 0;
  /// A hash of the width and the points as read: paths that read the same hash the same.
  uint64_t hash = 0;

  const ir::Point &at(size_t k) const {
    return reversed ? points[points.size() - 1 - k] : points[k];
  }
};

bool point_less(const ir::Point &a, const ir::Point &b) {
  return a.x < b.x || (a.x == b.x && a.y < b.y);
}

/// -1, 0 or 1 as `a` reads before, like or after `b`.
int compare(const CanonicalPath &a, const CanonicalPath &b) {
  if (a.width_um != b.width_um)
    return a.width_um < b.width_um ? -1 : 1;
  if (a.points.size() != b.points.size())
    return a.points.size() < b.points.size() ? -1 : 1;
  for (size_t k = 0; k < a.points.size(); ++k) {
    const ir::Point &p = a.at(k), &q = b.at(k);
    if (p != q)
      return point_less(p, q) ? -1 : 1;
  }
  return 0;
}

/// A layer's extrusion paths, each read canonically, ordered by hash, then as they read: two
/// layers hold the same paths up to order and direction exactly when their lists read alike.
/// A path without points deposits nothing and is left out.
std::vector<CanonicalPath> canonical_extrusions(const ir::lo::Layer &layer) {
  std::vector<CanonicalPath> paths;
  for (const ir::lo::Toolpath &toolpath : layer.toolpaths) {
    const std::vector<ir::Point> &points = toolpath.path.points;
    if (!ir::lo::is_extrude(toolpath) || points.empty())
      continue;
    CanonicalPath forward{points, false, toolpath.width_um};
    CanonicalPath backward{points, true, toolpath.width_um};
    CanonicalPath &path = paths.emplace_back(compare(backward, forward) < 0 ? backward : forward);
    uint64_t h = hash::fnv64_word(hash::kFnv64Offset, path.width_um);
    for (size_t k = 0; k < points.size(); ++k)
      h = hash::fnv64_word(hash::fnv64_word(h, path.at(k).x), path.at(k).y);
    path.hash = h;
  }
  // The hash decides nearly every comparison; reading the points decides the rest, so the
  // order is a function of what the paths read alone.
  std::sort(paths.begin(), paths.end(), [](const CanonicalPath &a, const CanonicalPath &b) {
    if (a.hash != b.hash)
      return a.hash < b.hash;
    return compare(a, b) < 0;
  });
  return paths;
}

/// Whether the extrusion paths (with points) of `a` and `b` are the same, in order and direction.
bool same_in_order(const ir::lo::Layer &a, const ir::lo::Layer &b) {
  auto next = [](const std::vector<ir::lo::Toolpath> &toolpaths, size_t &k) {
    while (k < toolpaths.size() &&
           (!ir::lo::is_extrude(toolpaths[k]) || toolpaths[k].path.points.empty()))
      ++k;
  };
  size_t x = 0, y = 0;
  while (true) {
    next(a.toolpaths, x);
    next(b.toolpaths, y);
    if (x == a.toolpaths.size() || y == b.toolpaths.size())
      return x == a.toolpaths.size() && y == b.toolpaths.size();
    const ir::lo::Toolpath &p = a.toolpaths[x++], &q = b.toolpaths[y++];
    if (p.width_um != q.width_um || p.path.points != q.path.points)
      return false;
  }
}

/// A layer as read by the check: its extrusions (canonically, made when first asked for) and
/// their deposit.
struct CheckedLayer {
  const ir::lo::Layer &layer;
  const denote::Coverage &deposit;
  std::optional<std::vector<CanonicalPath>> canonical;
};

// A layer deposits a cell once per extrusion path whose capsules cover it, and a path and its
// reverse cover the same cells, so two layers whose extrusion paths are the same up to order and
// direction have the same deposit (and occupancy) without rasterizing either.
bool same_extrusions(CheckedLayer &a, const ir::lo::Layer &b) {
  if (a.layer.z_um != b.z_um)
    return false;
  if (same_in_order(a.layer, b))
    return true;
  if (!a.canonical)
    a.canonical = canonical_extrusions(a.layer);
  const std::vector<CanonicalPath> &x = *a.canonical, y = canonical_extrusions(b);
  return x.size() == y.size() &&
         std::equal(x.begin(), x.end(), y.begin(), [](const auto &p, const auto &q) {
           return p.hash == q.hash && compare(p, q) == 0;
         });
}

/// Whether `other` keeps the occupancy and the deposit of `layer`.
std::pair<bool, bool> keeps_material(CheckedLayer &layer, const ir::lo::Layer &other, int64_t res) {
  if (same_extrusions(layer, other))
    return {true, true};
  const denote::LayerDeposit redrawn =
      denote::deposit_of(denote::extrusion_paths(other), other.z_um, res);
  const std::vector<denote::CellCount> cells = layer.deposit.cells();
  // Deposit and occupancy draw with one rule: the covered cells are the occupied cells.
  const bool occupancy = redrawn.z_um == layer.layer.z_um &&
                         std::ranges::equal(redrawn.cells, cells, [](const auto &a, const auto &b) {
                           return a.cell == b.cell;
                         });
  return {occupancy, occupancy && redrawn.cells == cells};
}

double travel_um(const ir::lo::Layer &layer) {
  double total = 0.0;
  for (const ir::lo::Toolpath &toolpath : layer.toolpaths)
    if (ir::lo::is_travel(toolpath))
      total += ir::path_length_um(toolpath.path.points);
  return total;
}

/// A layer's points outside the machine's bed: of its extrusions, of its travels.
struct OffBed {
  uint64_t extrusion_points = 0;
  uint64_t travel_points = 0;
};

// The rule of the printability record's bounds, against the machine's bed; a height nobody gave
// bounds nothing.
OffBed off_bed(const ir::lo::Layer &layer, const Bed &bed) {
  OffBed out;
  const int64_t max_z_um = bed.max_z_um.value_or(std::numeric_limits<int64_t>::max());
  const bool z_outside = layer.z_um < 0 || layer.z_um > max_z_um;
  for (const ir::lo::Toolpath &toolpath : layer.toolpaths) {
    const uint64_t outside =
        static_cast<uint64_t>(std::ranges::count_if(toolpath.path.points, [&](const ir::Point &p) {
          return z_outside || p.x < bed.min_um.x || p.x > bed.max_um.x || p.y < bed.min_um.y ||
                 p.y > bed.max_um.y;
        }));
    (ir::lo::is_extrude(toolpath) ? out.extrusion_points : out.travel_points) += outside;
  }
  return out;
}

LayerResult check_layer(const ir::lo::Program &program, size_t index,
                        std::span<const frontend::gcode::TravelClearance> clearances,
                        const Options &options) {
  const ir::lo::Layer &layer = program.layers[index];
  const int64_t res = denote::effective_resolution(options.resolution_um);
  LayerResult out;
  out.z_um = layer.z_um;
  for (const ir::lo::Toolpath &toolpath : layer.toolpaths)
    if (ir::lo::is_extrude(toolpath))
      out.roles[static_cast<size_t>(ir::lo::role_of(toolpath))] = true;

  const denote::Coverage deposit(denote::extrusion_paths(layer), layer.z_um, res);
  out.deposit = deposit.multiplicity();
  // The covered cells are the occupied cells, in the occupancy's order.
  if (options.identities) {
    denote::LayerFingerprint fingerprint(layer.z_um, res);
    deposit.for_each_cell([&](const denote::Cell &cell, uint32_t) { fingerprint.add(cell); });
    out.fingerprint = fingerprint.value();
  }

  // Travels over this layer's own material, each counted over the cells it passes.
  out.rewrite.travel_before_um = travel_um(layer);
  if (out.deposit.cells != 0) {
    std::vector<denote::Cell> crossed;
    size_t travel = 0;
    for (const ir::lo::Toolpath &toolpath : layer.toolpaths) {
      if (!ir::lo::is_travel(toolpath))
        continue;
      const frontend::gcode::TravelClearance clearance = clearances[travel++];
      parallel::count_work(toolpath.path.points.size());
      const uint64_t count = denote::crossed_cells(
          toolpath.path.points, res, deposit.box(),
          [&](const denote::Cell &cell) { return deposit.covers(cell.i, cell.j); }, crossed);
      TravelCrossings &group =
          clearance.retracted || clearance.lifted ? out.cleared_crossings : out.bare_crossings;
      group.crossed_cells += count;
      group.travels += count != 0;
    }
  }

  // Emit-and-parse one layer at a time: the layer behind an empty layer at the previous Z. Of
  // what came before, the emitter carries only the previous Z into a layer's extrusions (their
  // height); the role is written at every layer's first extrusion, and here the width and the
  // travel to the first point are written too, so the extrusions parsed back are those the whole
  // plan's text gives.
  ir::lo::Program pair;
  pair.layers.push_back(ir::lo::Layer{index == 0 ? 0 : program.layers[index - 1].z_um, {}});
  pair.layers.push_back(layer);

  out.out_of_profile_points = printability::out_of_bounds_points(pair, options.profile);
  CheckedLayer checked{layer, deposit, std::nullopt};
  const kinematics::PrintTime time = kinematics::print_time(pair, options.profile);
  out.seconds = time.per_layer_s.back().seconds;

  {
    const std::string text = backend::to_gcode_with(pair, backend::EmitSettings::standard());
    const frontend::gcode::ParseReport back = frontend::gcode::parse(text);
    if (back.program.layers.size() == 1) {
      std::tie(out.rewrite.emit_and_parse_keeps_occupancy,
               out.rewrite.emit_and_parse_keeps_deposit) =
          keeps_material(checked, back.program.layers.front(), res);
    } else {
      out.rewrite.emit_and_parse_keeps_occupancy = out.rewrite.emit_and_parse_keeps_deposit = false;
    }
  }

  // The pass reorders every layer on its own; it tells where each extrusion came from, which is
  // checked path by path before any search or drawing.
  ir::lo::Layer &after = pair.layers.back();
  const std::vector<pass::Origin> origins = pass::reorder_layer(pass::TravelOrder{}, after);
  out.rewrite.travel_after_um = travel_um(after);
  std::tie(out.rewrite.travel_order_keeps_occupancy, out.rewrite.travel_order_keeps_deposit) =
      pass::follows_origins(layer, after, origins) ? std::pair{true, true}
                                                   : keeps_material(checked, after, res);
  return out;
}

void add_crossings(CrossingGroup &group, std::vector<CrossingLayer> &layers,
                   const TravelCrossings &layer, size_t index, int64_t z_um) {
  group.total.travels += layer.travels;
  group.total.crossed_cells += layer.crossed_cells;
  if (layer.crossed_cells != 0)
    layers.push_back(CrossingLayer{index, z_um, layer.crossed_cells});
}

void keep_worst(CrossingGroup &group, std::vector<CrossingLayer> layers) {
  const size_t worst = std::min(kWorstLayers, layers.size());
  std::partial_sort(layers.begin(), layers.begin() + static_cast<std::ptrdiff_t>(worst),
                    layers.end(), [](const CrossingLayer &a, const CrossingLayer &b) {
                      return a.crossed_cells > b.crossed_cells ||
                             (a.crossed_cells == b.crossed_cells && a.index < b.index);
                    });
  layers.resize(worst);
  group.worst_layers = std::move(layers);
}

void report_progress(const Options &options, Stage stage, uint64_t done = 0, uint64_t total = 0) {
  if (options.progress == nullptr)
    return;
  std::atomic_ref(options.progress[1]).store(done, std::memory_order_relaxed);
  std::atomic_ref(options.progress[2]).store(total, std::memory_order_relaxed);
  std::atomic_ref(options.progress[0])
      .store(static_cast<uint64_t>(stage), std::memory_order_release);
}

int64_t mm_to_um_or_zero(double mm) { return mm_to_um(mm).value_or(0); }

// The bed is known when all its corners come from somewhere, or when a profile or preset gives
// its far corner (a preset's bed starts at the origin). A slicer that states only the bed's size
// leaves the origin open: a delta printer's lies at the bed's centre.
std::optional<Bed> bed_of(const estimate::Machine &machine) {
  using estimate::Field;
  using estimate::Source;
  Source from = Source::Default;
  for (Field field : {Field::BedMaxX, Field::BedMaxY}) {
    if (machine.source(field) == Source::Default)
      return std::nullopt;
    from = std::min(from, machine.source(field));
  }
  const bool corner_given = machine.source(Field::BedMinX) != Source::Default &&
                            machine.source(Field::BedMinY) != Source::Default;
  const bool origin_implied =
      from == Source::Profile || from == Source::Preset || from == Source::FilePrinter;
  if (!corner_given && !origin_implied)
    return std::nullopt;
  Bed bed{{mm_to_um_or_zero(machine.get(Field::BedMinX)),
           mm_to_um_or_zero(machine.get(Field::BedMinY))},
          {mm_to_um_or_zero(machine.get(Field::BedMaxX)),
           mm_to_um_or_zero(machine.get(Field::BedMaxY))},
          std::nullopt,
          from};
  if (machine.source(Field::MaxZ) != estimate::Source::Default)
    bed.max_z_um = mm_to_um_or_zero(machine.get(Field::MaxZ));
  return bed;
}

// A binary file's metadata as the configuration comments a slicer writes in a text file.
std::string metadata_comments(const source::Metadata &metadata) {
  std::string out;
  for (const source::KeyValues *block :
       {&metadata.file, &metadata.printer, &metadata.print, &metadata.slicer})
    for (const source::KeyValue &entry : *block)
      out += entry.key == "Producer" ? "; generated by " + entry.value + "\n"
                                     : "; " + entry.key + " = " + entry.value + "\n";
  return out;
}

} // namespace

Report check_source(source::Source source, const Options &options) {
  Report report;
  report.kind = source.kind;
  report.gzip_compressed = source.gzip_compressed;
  report.text_bytes = source.text.view().size();
  report.invalid_utf8 = source.invalid_utf8;
  report.profile = options.profile;
  if (options.profile.min_layer_time_s > 0)
    report.min_layer_time = StatedMinLayerTime{options.profile.min_layer_time_s, "profile"};
  else if (!(report.min_layer_time = stated_min_layer_time(source.text.view())))
    report.min_layer_time = stated_min_layer_time(source.metadata);

  // The estimator (the machine and the time) and the parser (the plan) read the text side by
  // side; a binary file's configuration is in its metadata.
  report_progress(options, Stage::parsing);
  const std::string configuration = metadata_comments(source.metadata);
  frontend::gcode::ParseReport parsed;
  std::vector<LayerResult> layers;
  // The calling thread takes the first task: the parse, which spreads its chunks over the pool,
  // then the layers, which need the plan but nothing of the machine, so that the worker that runs
  // the (serial) estimator joins them when it is done. The other way round, the calling thread
  // would wait idle for the parse once it had timed the file.
  auto read = [&](size_t task) {
    if (task != 0) {
      report.estimate = estimate::estimate(
          source.text.view(),
          {.profile = options.machine, .preset = options.preset, .configuration = configuration});
      return;
    }
    parsed = frontend::gcode::parse(source.text.view(), {.layer_cut = options.layer_cut});
    const ir::lo::Program &program = parsed.program;
    // Where each layer's travels begin in the program's list of travel clearances.
    std::vector<size_t> first_travel(program.layers.size() + 1, 0);
    for (size_t index = 0; index < program.layers.size(); ++index)
      first_travel[index + 1] =
          first_travel[index] + static_cast<size_t>(std::ranges::count_if(
                                    program.layers[index].toolpaths, ir::lo::is_travel));
    TOLM_CHECK(first_travel.back() == parsed.travel_clearances.size());
    const std::span<const frontend::gcode::TravelClearance> clearances = parsed.travel_clearances;

    report_progress(options, Stage::layers, 0, program.layers.size());
    layers = parallel::map(program.layers.size(), [&](size_t index) {
      LayerResult result = denote::in_layer(index, [&] {
        return check_layer(
            program, index,
            clearances.subspan(first_travel[index], first_travel[index + 1] - first_travel[index]),
            options);
      });
      if (options.progress != nullptr)
        std::atomic_ref(options.progress[1]).fetch_add(1, std::memory_order_relaxed);
      return result;
    });
  };
  parallel::for_each_index(2, read);
  // Everything else works on the plan: the text (a file's mapped pages) can go.
  source.text = {};
  report.bed = bed_of(report.estimate.machine);
  report.diagnostics = std::move(parsed.diagnostics);
  report.layers_from = parsed.layer_cut;
  report.purge_layer = parsed.first_layer_before_markers;
  report.rotary_moves_without_e = parsed.rotary_moves_without_e;
  const ir::lo::Program &program = parsed.program;
  // Without a bed nothing is off it.
  std::vector<OffBed> off(program.layers.size());
  if (report.bed)
    off = parallel::map(program.layers.size(),
                        [&](size_t index) { return off_bed(program.layers[index], *report.bed); });
  report_progress(options, Stage::done, layers.size(), layers.size());

  std::vector<CrossingLayer> cleared_layers, bare_layers;
  for (size_t index = 0; index < layers.size(); ++index) {
    const LayerResult &layer = layers[index];
    for (size_t role = 0; role < report.roles.size(); ++role)
      report.roles[role] = report.roles[role] || layer.roles[role];
    // The purge line may run off the bed, on purpose.
    const bool purge = index == 0 && report.purge_layer;
    report.out_of_bounds_points += purge ? 0 : off[index].extrusion_points;
    report.out_of_bed_travel_points +=
        off[index].travel_points + (purge ? off[index].extrusion_points : 0);
    report.printability.out_of_bounds_points += layer.out_of_profile_points;
    report.layer_seconds.push_back(layer.seconds);
    report.layer_z_um.push_back(layer.z_um);

    report.deposit.add(layer.deposit);
    report.rewrite.add(layer.rewrite);

    add_crossings(report.cleared_crossings, cleared_layers, layer.cleared_crossings, index,
                  layer.z_um);
    add_crossings(report.bare_crossings, bare_layers, layer.bare_crossings, index, layer.z_um);
  }
  // The minimum layer time against the estimator's layer times, which follow the file's feed
  // rates (as the slicer slowed its layers down); the purge line is no layer of the print.
  if (report.min_layer_time) {
    const std::vector<estimate::LayerTime> &timed = report.estimate.layers;
    for (size_t index = report.purge_layer ? 1 : 0; index < timed.size(); ++index)
      if (timed[index].time.total_s() < report.min_layer_time->seconds)
        ++report.layers_below_min_time;
  }
  if (options.identities) {
    std::vector<uint64_t> fingerprints;
    fingerprints.reserve(layers.size());
    for (const LayerResult &layer : layers)
      fingerprints.push_back(layer.fingerprint);
    report.identities =
        Identities{denote::fold_fingerprints(fingerprints), hash::canonical_hash_u128(program)};
  }
  keep_worst(report.cleared_crossings, std::move(cleared_layers));
  keep_worst(report.bare_crossings, std::move(bare_layers));

  // The printability record as `is_printable` defines it, from the same per-layer figures.
  printability::Printability &verdict = report.printability;
  verdict.min_layer_time_s = std::max(options.profile.min_layer_time_s, 0.0);
  if (!report.layer_seconds.empty())
    verdict.fastest_layer_s = std::ranges::min(report.layer_seconds);
  if (verdict.min_layer_time_s > 0)
    verdict.layers_below_min_time = static_cast<uint64_t>(std::ranges::count_if(
        report.layer_seconds, [&](double s) { return s < verdict.min_layer_time_s; }));
  verdict.travel_collisions =
      report.cleared_crossings.total.crossed_cells + report.bare_crossings.total.crossed_cells;
  verdict.resolution_um = denote::effective_resolution(options.resolution_um);
  report.deposit.resolution_um = verdict.resolution_um;
  verdict.printable = verdict.out_of_bounds_points == 0 && verdict.layers_below_min_time == 0 &&
                      verdict.travel_collisions == 0;
  return report;
}

std::expected<Outcome, source::Error> check_file(const std::filesystem::path &path,
                                                 const Options &options) {
  std::expected<source::Source, source::Error> loaded = source::load(path);
  if (!loaded) {
    if (loaded.error().kind == source::ErrorKind::system)
      return std::unexpected(loaded.error());
    return NotGcode{loaded.error().message};
  }
  return check_source(std::move(*loaded), options);
}

Outcome check_bytes(std::span<const uint8_t> bytes, const Options &options) {
  std::expected<source::Source, source::Error> loaded = source::from_bytes(bytes);
  if (!loaded)
    return NotGcode{loaded.error().message};
  return check_source(std::move(*loaded), options);
}

} // namespace tolm::check
