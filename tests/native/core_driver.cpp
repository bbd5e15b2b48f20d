// A small command-line driver over core operations that the Python module does not expose on
// their own (deposit, volume, the travel-order pass). The tests build it against the core
// library and feed it a low-level program on stdin.
//
//   core_driver deposit RES            -> {"layers": [{"z_um", "resolution_um",
//                                           "cells": [[i, j, n]]}]}
//   core_driver volume RES [HEIGHT]    -> {"layers": [{"z_um", "resolution_um",
//                                          "layer_height_um", "cells": [[i, j, mm3]]}]}
//   core_driver travel_order X Y REV   -> the pass's output program
//   core_driver ranges RES SAME B      -> {"range_size", "range_cells", "cells", "ends"}: the
//                                         bound on each Z's cells, and where the ranges of Zs end
//                                         in which the diffs rasterize the program on stdin and the
//                                         one in file B (SAME: 1 to rasterize Zs of the same paths)
//   core_driver travel_origins         -> {"program": the pass's output from the start (0, 0),
//                                         "origins": per layer [[toolpath, reversed]...],
//                                         "follow": per layer whether the output follows them}
//   core_driver follows_origins B ORIGINS -> whether the one layer of the program in file B
//                                         follows from the one layer on stdin by ORIGINS
//                                         ("3,1r,0": toolpath 3, 1 reversed, 0)
//   core_driver translation DX DY RES  -> true or false
//   core_driver edt_1d                 <- whitespace-separated integers   -> [d, ...]
//   core_driver edt_2d W H MIN_I MIN_J <- whitespace-separated i j pairs  -> [grid, ...]
//   core_driver dist_stats             <- whitespace-separated doubles    -> [mean, p95, max]
//   core_driver graded METHOD RES B    -> the graded diff report of the program on stdin and the
//                                          program in file B, with METHOD chosen, transform or
//                                          queries
//   core_driver parse CUT              <- G-code (CUT: markers, z or auto) -> {"layer_cut",
//                                         "rotary_moves_without_e", "travel_clearances",
//                                         "first_layer_before_markers", "diagnostics", "program"}
//   core_driver parse_chunks CUT WARMUP HEAD START...  <- G-code -> the same, read in chunks cut
//                                         at the STARTs (bytes), with "chunks", "reread_chunks"
//   core_driver read_comments          <- one comment per line  -> [what each says]
//   core_driver dialects               -> the dialect tables
//   core_driver estimate THREAD        <- G-code -> the print-time report, its moves timed on a
//                                         second thread (THREAD: 1) or on the calling one (0)
//   core_driver capsules FAMILY N SEED -> {"segments", "cells", "mismatches", "first"}: N random
//                                         segments of FAMILY drawn run by run (whole and clipped)
//                                         against the capsule test applied to every cell of their
//                                         windows
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "denote/capsule.h"
#include "denote/deposit.h"
#include "diff/dist_stats.h"
#include "diff/edt.h"
#include "diff/graded.h"
#include "diff/occupancy_by_z.h"
#include "estimate/estimate.h"
#include "frontend/gcode/chunks.h"
#include "frontend/gcode/dialects.h"
#include "frontend/gcode/parser.h"
#include "ir/json_io.h"
#include "pass/pass.h"
#include "verify/checks.h"

using namespace tolm;

namespace {

namespace gcode = frontend::gcode;

void write_kind(json::Writer &writer, std::optional<ir::RegionKind> kind) {
  if (kind)
    writer.value(ir::region_kind_name(*kind));
  else
    writer.null();
}

void write_optional(json::Writer &writer, std::optional<double> value) {
  if (value)
    writer.value(*value);
  else
    writer.null();
}

const char *cut_name(gcode::LayerCut cut) {
  switch (cut) {
  case gcode::LayerCut::Markers:
    return "markers";
  case gcode::LayerCut::Z:
    return "z";
  case gcode::LayerCut::Auto:
    return "auto";
  }
  return "";
}

void write_comment(json::Writer &writer, std::string_view comment) {
  const gcode::Comment read = gcode::read_comment(comment);
  auto write_number = [&](const char *kind, std::optional<double> mm) {
    writer.member("kind", kind);
    writer.key("mm");
    write_optional(writer, mm);
  };
  writer.begin_object();
  if (const auto *role = std::get_if<gcode::RoleComment>(&read)) {
    writer.member("kind", "role");
    writer.member("name", role->name);
    writer.key("region");
    write_kind(writer, role->kind);
  } else if (const auto *marker = std::get_if<gcode::LayerMarker>(&read)) {
    writer.member("kind", "layer_marker");
    writer.key("z_mm");
    write_optional(writer, marker->z_mm);
  } else if (const auto *z = std::get_if<gcode::LayerZ>(&read)) {
    write_number("layer_z", z->z_mm);
  } else if (const auto *height = std::get_if<gcode::LayerHeight>(&read)) {
    write_number("layer_height", height->height_mm);
  } else if (const auto *width = std::get_if<gcode::BeadWidth>(&read)) {
    write_number("width", width->width_mm);
  } else {
    writer.member("kind", "none");
  }
  // The two shortcuts agree with the reading.
  writer.member("is_layer_marker", gcode::layer_marker(comment).has_value());
  writer.member("is_role_comment", gcode::role_comment(comment).has_value());
  writer.end_object();
}

template <typename Entry, typename Write>
void write_list(json::Writer &writer, std::string_view name, std::span<const Entry> entries,
                Write write) {
  writer.key(name);
  writer.begin_array();
  for (const Entry &entry : entries)
    write(entry);
  writer.end_array();
}

void write_dialects(json::Writer &writer) {
  auto text = [&](std::string_view entry) { writer.value(entry); };
  auto role = [&](const gcode::RoleName &entry) {
    writer.begin_array();
    writer.value(entry.name);
    write_kind(writer, entry.kind);
    writer.end_array();
  };
  auto form = [&](const gcode::CommentForm &entry) {
    writer.begin_array();
    writer.value(entry.text);
    writer.value(entry.match == gcode::Match::Whole    ? "whole"
                 : entry.match == gcode::Match::Prefix ? "prefix"
                                                       : "prefix_then_digit");
    writer.end_array();
  };
  writer.begin_array();
  for (const gcode::Dialect &dialect : gcode::dialects()) {
    writer.begin_object();
    writer.member("family", dialect.family);
    write_list(writer, "role_tag_prefixes", dialect.role_tag_prefixes, text);
    write_list(writer, "role_tags", dialect.role_tags, role);
    write_list(writer, "layer_markers", dialect.layer_markers, form);
    write_list(writer, "layer_z_prefixes", dialect.layer_z_prefixes, text);
    write_list(writer, "layer_height_prefixes", dialect.layer_height_prefixes, text);
    write_list(writer, "width_prefixes", dialect.width_prefixes, text);
    write_list(writer, "role_comments", dialect.role_comments, role);
    write_list(writer, "quoted_role_names", dialect.quoted_role_names, role);
    writer.end_object();
  }
  writer.end_array();
}

std::optional<gcode::ParseOptions> parse_options(std::string_view cut_text) {
  gcode::ParseOptions options;
  if (cut_text == "z")
    options.layer_cut = gcode::LayerCut::Z;
  else if (cut_text == "auto")
    options.layer_cut = gcode::LayerCut::Auto;
  else if (cut_text != "markers")
    return std::nullopt;
  return options;
}

void write_report(json::Writer &writer, const gcode::ParseReport &report) {
  writer.member("layer_cut", cut_name(report.layer_cut));
  writer.key("rotary_moves_without_e");
  writer.begin_array();
  for (uint64_t count : report.rotary_moves_without_e)
    writer.value(count);
  writer.end_array();
  writer.key("travel_clearances");
  writer.begin_array();
  for (const gcode::TravelClearance &clearance : report.travel_clearances) {
    writer.begin_array();
    writer.value(clearance.retracted);
    writer.value(clearance.lifted);
    writer.end_array();
  }
  writer.end_array();
  writer.member("first_layer_before_markers", report.first_layer_before_markers);
  writer.key("diagnostics");
  gcode::write_diagnostics(writer, report.diagnostics);
  writer.key("program");
  ir::write_lo_program(writer, report.program);
}

bool write_parse(json::Writer &writer, std::string_view cut_text, std::string_view gcode_text) {
  const std::optional<gcode::ParseOptions> options = parse_options(cut_text);
  if (!options)
    return false;
  writer.begin_object();
  write_report(writer, gcode::parse(gcode_text, *options));
  writer.end_object();
  return true;
}

// Chunks forced where the test says, with guesses from as much text as it says.
bool write_parse_chunks(json::Writer &writer, std::span<char *const> args,
                        std::string_view gcode_text) {
  if (args.size() < 3)
    return false;
  const std::optional<gcode::ParseOptions> options = parse_options(args[0]);
  if (!options)
    return false;
  gcode::ChunkPlan plan;
  plan.warmup_bytes = std::strtoull(args[1], nullptr, 10);
  plan.head_bytes = std::strtoull(args[2], nullptr, 10);
  for (char *start : args.subspan(3))
    plan.starts.push_back(std::strtoull(start, nullptr, 10));
  const gcode::ChunkedParse parsed = gcode::parse_in_chunks(gcode_text, *options, plan);
  writer.begin_object();
  writer.member("chunks", static_cast<uint64_t>(parsed.chunks));
  writer.member("reread_chunks", static_cast<uint64_t>(parsed.reread_chunks));
  write_report(writer, parsed.report);
  writer.end_object();
  return true;
}

// The capsule test applied to one cell, as written in the rule: no bound, no pruning.
bool capsule_accepts(ir::Point a, ir::Point b, int64_t res, double radius, int64_t i, int64_t j) {
  const double reach = radius + denote::kHalfDiagonal * static_cast<double>(res);
  const bool a_first = a.x < b.x || (a.x == b.x && a.y <= b.y);
  const ir::Point p0 = a_first ? a : b, p1 = a_first ? b : a;
  const double p0x = static_cast<double>(p0.x), p0y = static_cast<double>(p0.y);
  const double dx = static_cast<double>(p1.x) - p0x, dy = static_cast<double>(p1.y) - p0y;
  const double c = dx * dx + dy * dy;
  const double dres = static_cast<double>(res), dhalf = static_cast<double>(res / 2);
  const double xc = static_cast<double>(i) * dres + dhalf,
               yc = static_cast<double>(j) * dres + dhalf;
  double d2;
  if (c == 0) {
    d2 = (xc - p0x) * (xc - p0x) + (yc - p0y) * (yc - p0y);
  } else {
    double t = ((xc - p0x) * dx + (yc - p0y) * dy) / c;
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    const double ex = xc - (dx * t + p0x), fy = yc - (dy * t + p0y);
    d2 = ex * ex + fy * fy;
  }
  return d2 <= reach * reach;
}

struct CapsuleCase {
  ir::Point a, b;
  int64_t res = 200;
  int64_t width = 0;
};

// Segments of one family, kept short enough that every window holds a few thousand cells.
std::optional<CapsuleCase> random_capsule(std::string_view family, std::mt19937_64 &random) {
  auto uniform = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(random);
  };
  constexpr int64_t kResolutions[] = {1, 7, 100, 199, 200, 201, 250, 1000};
  CapsuleCase out;
  out.res = kResolutions[uniform(0, std::size(kResolutions) - 1)];
  const int64_t res = out.res, span = 20 * res;
  const int64_t base_x = uniform(-(int64_t{1} << 30), int64_t{1} << 30);
  const int64_t base_y = uniform(-(int64_t{1} << 30), int64_t{1} << 30);
  out.a = {base_x + uniform(-res, res), base_y + uniform(-res, res)};
  out.b = {out.a.x + uniform(-span, span), out.a.y + uniform(-span, span)};
  out.width = uniform(-res, 6 * res);
  if (family == "typical") {
  } else if (family == "point") {
    out.b = out.a;
  } else if (family == "axis") {
    // Upright, flat, or one micron off either.
    const int64_t off = uniform(-1, 1);
    if (uniform(0, 1) == 0)
      out.b.x = out.a.x + off;
    else
      out.b.y = out.a.y + off;
  } else if (family == "thin") {
    out.width = uniform(0, 2);
  } else if (family == "boundary") {
    // The reach within a micron of a whole or half number of cells, where rows and columns of
    // centres meet the capsule's edge.
    const double reach = static_cast<double>(uniform(1, 8) * res) / 2;
    out.width = std::llround(2 * (reach - denote::kHalfDiagonal * static_cast<double>(res))) +
                uniform(-1, 1);
    if (out.width < 0)
      out.width = uniform(0, 1);
    if (uniform(0, 1) == 0)
      out.b = {out.a.x + uniform(-span, span) / res * res,
               out.a.y + uniform(-span, span) / res * res};
  } else if (family == "huge") {
    constexpr int64_t kBases[] = {int64_t{1} << 40, int64_t{1} << 53, int64_t{1} << 62,
                                  std::numeric_limits<int64_t>::max() - 5000};
    const int64_t base = kBases[uniform(0, std::size(kBases) - 1)];
    out.res = 200;
    out.a = {(uniform(0, 1) ? base : -base) + uniform(-1000, 1000) / 2,
             (uniform(0, 1) ? base : -base) + uniform(-1000, 1000) / 2};
    auto step = [&](int64_t v) { return saturating_add(v, uniform(-3000, 3000)); };
    out.b = {step(out.a.x), step(out.a.y)};
    out.width = uniform(0, 900);
  } else {
    return std::nullopt;
  }
  return out;
}

bool write_capsules(json::Writer &writer, std::string_view family, int64_t count, uint64_t seed) {
  std::mt19937_64 random(seed);
  uint64_t cells = 0, mismatches = 0;
  std::optional<CapsuleCase> first;
  for (int64_t n = 0; n < count; ++n) {
    const std::optional<CapsuleCase> drawn = random_capsule(family, random);
    if (!drawn)
      return false;
    const CapsuleCase &c = *drawn;
    const double radius = static_cast<double>(std::max<int64_t>(c.width, 0)) / 2;
    std::vector<denote::Cell> runs;
    int64_t last_j = std::numeric_limits<int64_t>::min(), last_i = 0;
    bool ordered = true;
    denote::for_each_capsule_run(c.a, c.b, c.res, radius, [&](int64_t j, int64_t lo, int64_t hi) {
      ordered = ordered && lo <= hi && (j > last_j || (j == last_j && lo > last_i));
      last_j = j;
      last_i = hi;
      for (int64_t i = lo; i <= hi; ++i)
        runs.push_back({i, j});
    });
    std::vector<denote::Cell> expected;
    const denote::CellBox window = denote::capsule_window(c.a, c.b, c.res, radius);
    // Counted from the window's start, so that a window reaching the int64 limits ends.
    for (uint64_t row = 0;
         row <= static_cast<uint64_t>(window.j1) - static_cast<uint64_t>(window.j0); ++row)
      for (uint64_t column = 0;
           column <= static_cast<uint64_t>(window.i1) - static_cast<uint64_t>(window.i0);
           ++column) {
        const int64_t i = static_cast<int64_t>(static_cast<uint64_t>(window.i0) + column);
        const int64_t j = static_cast<int64_t>(static_cast<uint64_t>(window.j0) + row);
        if (capsule_accepts(c.a, c.b, c.res, radius, i, j))
          expected.push_back({i, j});
      }
    cells += expected.size();
    // Clipped to a random box within the window: the clipped rows and columns are left out and
    // the others are as they were.
    auto trim = [&](int64_t lo, int64_t hi) {
      const uint64_t third = (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo)) / 3;
      return static_cast<int64_t>(std::uniform_int_distribution<uint64_t>(0, third)(random));
    };
    denote::CellBox box = window;
    box.i0 += trim(window.i0, window.i1);
    box.i1 -= trim(window.i0, window.i1);
    box.j0 += trim(window.j0, window.j1);
    box.j1 -= trim(window.j0, window.j1);
    std::vector<denote::Cell> clipped, expected_clipped;
    denote::for_each_capsule_run(
        c.a, c.b, c.res, radius,
        [&](int64_t j, int64_t lo, int64_t hi) {
          for (int64_t i = lo; i <= hi; ++i)
            clipped.push_back({i, j});
        },
        box);
    for (const denote::Cell &cell : expected)
      if (cell.i >= box.i0 && cell.i <= box.i1 && cell.j >= box.j0 && cell.j <= box.j1)
        expected_clipped.push_back(cell);
    if (!ordered || runs != expected || clipped != expected_clipped) {
      ++mismatches;
      if (!first)
        first = c;
    }
  }
  writer.begin_object();
  writer.member("segments", static_cast<uint64_t>(count));
  writer.member("cells", cells);
  writer.member("mismatches", mismatches);
  writer.key("first");
  if (first) {
    writer.begin_array();
    for (int64_t v : {first->a.x, first->a.y, first->b.x, first->b.y, first->res, first->width})
      writer.value(v);
    writer.end_array();
  } else {
    writer.null();
  }
  writer.end_object();
  return true;
}

// The low-level program in the file at `path` (a second plan beside the one on stdin).
std::expected<ir::lo::Program, json::ReadError> program_file(const char *path) {
  std::ifstream file(path);
  const std::string text{std::istreambuf_iterator<char>(file), {}};
  return ir::read_lo_program(text);
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  const std::string command = argv[1];
  const std::string text{std::istreambuf_iterator<char>(std::cin), {}};
  json::Writer writer;
  std::istringstream numbers(text);
  auto write_ints = [&](const std::vector<int64_t> &values) {
    writer.begin_array();
    for (int64_t v : values)
      writer.value(v);
    writer.end_array();
  };
  if (command == "edt_1d") {
    std::vector<int64_t> f;
    for (int64_t v; numbers >> v;)
      f.push_back(v);
    write_ints(diff::edt_1d(f));
  } else if (command == "edt_2d" && argc == 6) {
    denote::CellSet cells;
    for (int64_t i, j; numbers >> i >> j;)
      cells.push_back({i, j});
    write_ints(diff::edt_2d(std::atoll(argv[2]), std::atoll(argv[3]), cells, std::atoll(argv[4]),
                            std::atoll(argv[5])));
  } else if (command == "dist_stats") {
    std::vector<double> values;
    for (double v; numbers >> v;)
      values.push_back(v);
    const diff::DistStats stats = diff::dist_stats(values);
    writer.begin_array();
    writer.value(stats.mean);
    writer.value(stats.p95);
    writer.value(stats.max);
    writer.end_array();
  } else if (command == "parse" && argc == 3) {
    if (!write_parse(writer, argv[2], text))
      return 2;
  } else if (command == "parse_chunks") {
    if (!write_parse_chunks(writer, std::span<char *const>(argv + 2, argc - 2), text))
      return 2;
  } else if (command == "read_comments") {
    writer.begin_array();
    for (std::string_view rest = text; !rest.empty();) {
      const size_t end = rest.find('\n');
      write_comment(writer, rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    writer.end_array();
  } else if (command == "dialects") {
    write_dialects(writer);
  } else if (command == "estimate" && argc == 3) {
    estimate::EstimateOptions options;
    options.timing_thread = std::string_view(argv[2]) == "1";
    estimate::write_estimate(writer, estimate::estimate(text, options));
  } else if (command == "capsules" && argc == 5) {
    if (!write_capsules(writer, argv[2], std::atoll(argv[3]), std::strtoull(argv[4], nullptr, 10)))
      return 2;
  }
  if (!writer.text().empty()) {
    std::fwrite(writer.text().data(), 1, writer.text().size(), stdout);
    return 0;
  }
  auto program = ir::read_lo_program(text);
  if (!program) {
    std::fprintf(stderr, "bad program\n");
    return 3;
  }
  if (command == "deposit" && argc == 3) {
    json::encode(writer, denote::denote_lo_deposit(*program, std::atoll(argv[2])));
  } else if (command == "volume" && (argc == 3 || argc == 4)) {
    std::optional<int64_t> height;
    if (argc == 4)
      height = std::atoll(argv[3]);
    json::encode(writer, denote::denote_lo_volume(*program, std::atoll(argv[2]), height));
  } else if (command == "graded" && argc == 5) {
    auto b = program_file(argv[4]);
    const std::string method = argv[2];
    if (!b || (method != "chosen" && method != "transform" && method != "queries"))
      return 3;
    diff::write_graded_diff(writer, diff::graded_diff_programs(
                                        *program, *b, std::atoll(argv[3]),
                                        method == "chosen"      ? diff::DistanceMethod::Chosen
                                        : method == "transform" ? diff::DistanceMethod::Transform
                                                                : diff::DistanceMethod::Queries));
  } else if (command == "ranges" && argc == 5) {
    auto b = program_file(argv[4]);
    if (!b)
      return 3;
    const diff::PairedOccupancy paired(program->layers, b->layers, std::atoll(argv[2]),
                                       argv[3][0] == '1');
    writer.begin_object();
    writer.member("range_size", static_cast<int64_t>(diff::PairedOccupancy::range_size()));
    writer.member("range_cells", diff::PairedOccupancy::kRangeCells);
    writer.key("cells");
    writer.begin_array();
    for (size_t z = 0; z < paired.size(); ++z)
      writer.value(paired.cells_bound(z));
    writer.end_array();
    writer.key("ends");
    writer.begin_array();
    for (size_t begin = 0; begin < paired.size(); begin = paired.range_end(begin))
      writer.value(static_cast<int64_t>(paired.range_end(begin)));
    writer.end_array();
    writer.end_object();
  } else if (command == "translation" && argc == 5) {
    writer.value(verify::translation_invariant(*program, std::atoll(argv[2]), std::atoll(argv[3]),
                                               std::atoll(argv[4])));
  } else if (command == "travel_origins" && argc == 2) {
    writer.begin_object();
    writer.key("origins");
    writer.begin_array();
    std::vector<bool> follow;
    ir::lo::Program out = *program;
    for (size_t index = 0; index < out.layers.size(); ++index) {
      const std::vector<pass::Origin> origins = pass::reorder_layer({}, out.layers[index]);
      writer.begin_array();
      for (const pass::Origin &origin : origins) {
        writer.begin_array();
        writer.value(static_cast<int64_t>(origin.toolpath));
        writer.value(origin.reversed);
        writer.end_array();
      }
      writer.end_array();
      follow.push_back(pass::follows_origins(program->layers[index], out.layers[index], origins));
    }
    writer.end_array();
    writer.key("follow");
    writer.begin_array();
    for (bool follows : follow)
      writer.value(follows);
    writer.end_array();
    writer.key("program");
    ir::write_lo_program(writer, out);
    writer.end_object();
  } else if (command == "follows_origins" && argc == 4) {
    auto b = program_file(argv[2]);
    if (!b || b->layers.size() != 1 || program->layers.size() != 1)
      return 3;
    std::vector<pass::Origin> origins;
    std::istringstream list(argv[3]);
    for (std::string item; std::getline(list, item, ',');)
      origins.push_back({std::stoull(item), item.back() == 'r'});
    writer.value(pass::follows_origins(program->layers[0], b->layers[0], origins));
  } else if (command == "travel_order" && argc == 5) {
    pass::TravelOrder settings{{std::atoll(argv[2]), std::atoll(argv[3])}, argv[4][0] == '1'};
    ir::write_lo_program(writer, pass::run(pass::Pass{settings}, std::move(*program)));
  } else {
    return 2;
  }
  std::fwrite(writer.text().data(), 1, writer.text().size(), stdout);
  return 0;
}
