#include "frontend/gcode/dialects.h"

#include <array>
#include <cstddef>
#include <type_traits>

#include "frontend/gcode/lexical.h"

namespace tolm::frontend::gcode {
namespace {

constexpr std::optional<ir::RegionKind> kPerimeter = ir::RegionKind::Perimeter;
constexpr std::optional<ir::RegionKind> kInfill = ir::RegionKind::Infill;
constexpr std::optional<ir::RegionKind> kSkin = ir::RegionKind::Skin;
constexpr std::optional<ir::RegionKind> kSupport = ir::RegionKind::Support;
constexpr std::optional<ir::RegionKind> kNoRegion = std::nullopt;

// Forms that several families write.
constexpr std::string_view kTypeTag[] = {";TYPE:"};
constexpr std::string_view kZColon[] = {";Z:"};
constexpr std::string_view kHeightColon[] = {";HEIGHT:"};
constexpr CommentForm kLayerColon[] = {{";LAYER:", Match::Prefix}};

// PrusaSlicer, SuperSlicer and Slic3r. The layer-change comments are those of the default
// before/after layer G-code; the lower-case whole comments are Slic3r's verbose G-code, written
// at the end of each move line.
constexpr RoleName kPrusaTags[] = {
    {"Perimeter", kPerimeter},
    {"External perimeter", kPerimeter},
    {"Overhang perimeter", kPerimeter},
    {"Internal infill", kInfill},
    {"Gap fill", kInfill},
    {"Solid infill", kSkin},
    {"Top solid infill", kSkin},
    {"Bridge infill", kSkin},
    {"Ironing", kSkin},
    {"Support material", kSupport},
    {"Support material interface", kSupport},
};
constexpr CommentForm kPrusaMarkers[] = {
    {";LAYER_CHANGE", Match::Whole},
    {";AFTER_LAYER_CHANGE", Match::Whole},
    {";BEFORE_LAYER_CHANGE", Match::Whole},
};
constexpr std::string_view kPrusaWidth[] = {";WIDTH:"};
constexpr RoleName kSlic3rVerbose[] = {
    {"; perimeter", kPerimeter},
    {"; external perimeter", kPerimeter},
    {"; overhang perimeter", kPerimeter},
    {"; infill", kInfill},
    {"; internal infill", kInfill},
    {"; sparse infill", kInfill},
    {"; solid infill", kSkin},
    {"; top infill", kSkin},
    {"; top solid infill", kSkin},
    {"; bridge infill", kSkin},
    {"; support material", kSupport},
    {"; support material interface", kSupport},
    {"; skirt", kNoRegion},
    {"; brim", kNoRegion},
};

// OrcaSlicer and BambuStudio.
constexpr std::string_view kOrcaTagPrefix[] = {"; FEATURE:"};
constexpr RoleName kOrcaTags[] = {
    {"Outer wall", kPerimeter},
    {"Inner wall", kPerimeter},
    {"Overhang wall", kPerimeter},
    {"Floating vertical shell", kPerimeter},
    {"Floating interface shell", kPerimeter},
    {"Sparse infill", kInfill},
    {"Gap infill", kInfill},
    {"Internal solid infill", kSkin},
    {"Top surface", kSkin},
    {"Bottom surface", kSkin},
    {"Bridge", kSkin},
    {"Internal Bridge", kSkin},
    {"Ironing", kSkin},
    {"Support", kSupport},
    {"Support interface", kSupport},
    {"Support transition", kSupport},
};
constexpr CommentForm kOrcaMarkers[] = {{"; CHANGE_LAYER", Match::Whole}};
constexpr std::string_view kOrcaZ[] = {"; Z_HEIGHT:"};
constexpr std::string_view kOrcaHeight[] = {"; LAYER_HEIGHT:"};
constexpr std::string_view kOrcaWidth[] = {"; LINE_WIDTH:"};

// Cura (CuraEngine and legacy Cura). ";Layer height:" is a header line, one per file.
constexpr RoleName kCuraTags[] = {
    {"WALL-OUTER", kPerimeter}, {"WALL-INNER", kPerimeter},      {"FILL", kInfill}, {"SKIN", kSkin},
    {"SUPPORT", kSupport},      {"SUPPORT-INTERFACE", kSupport},
};
constexpr std::string_view kCuraHeight[] = {";Layer height:"};

// ideaMaker: Cura's tag names and these.
constexpr RoleName kIdeaMakerTags[] = {
    {"GAP-FILL", kInfill},
    {"SOLID-FILL", kSkin},
    {"BRIDGE", kSkin},
};

// Simplify3D: "; layer 12, Z = 2.6" markers and whole feature comments.
constexpr CommentForm kSimplifyMarkers[] = {{"; layer ", Match::PrefixThenDigit}};
constexpr RoleName kSimplifyComments[] = {
    {"; outer perimeter", kPerimeter},
    {"; inner perimeter", kPerimeter},
    {"; infill", kInfill},
    {"; solid layer", kSkin},
    {"; bridge", kSkin},
    {"; support", kSupport},
    {"; dense support", kSupport},
    {"; skirt", kNoRegion},
    {"; prime pillar", kNoRegion},
};

// KISSlicer: "; BEGIN_LAYER_OBJECT z=0.20" markers (its raft layers are "; BEGIN_LAYER_RAFT",
// no marker) and quoted path names, older versions without " Path".
constexpr CommentForm kKisslicerMarkers[] = {{"; BEGIN_LAYER_OBJECT", Match::Prefix}};
constexpr RoleName kKisslicerPaths[] = {
    {"Perimeter", kPerimeter},
    {"Loop", kPerimeter},
    {"Crown", kPerimeter},
    {"Solid", kSkin},
    {"Infill", kInfill},
    {"Sparse Infill", kInfill},
    {"Stacked Sparse Infill", kInfill},
    {"Support", kSupport},
    {"Support Interface", kSupport},
    {"Skirt", kNoRegion},
    {"Raft", kNoRegion},
    {"Destring/Wipe/Jump", kNoRegion},
    {"Wipe (and De-string)", kNoRegion},
};

constexpr Dialect kDialects[] = {
    {.family = "PrusaSlicer / SuperSlicer / Slic3r",
     .role_tag_prefixes = kTypeTag,
     .role_tags = kPrusaTags,
     .layer_markers = kPrusaMarkers,
     .layer_z_prefixes = kZColon,
     .layer_height_prefixes = kHeightColon,
     .width_prefixes = kPrusaWidth,
     .role_comments = kSlic3rVerbose},
    {.family = "OrcaSlicer / BambuStudio",
     .role_tag_prefixes = kOrcaTagPrefix,
     .role_tags = kOrcaTags,
     .layer_markers = kOrcaMarkers,
     .layer_z_prefixes = kOrcaZ,
     .layer_height_prefixes = kOrcaHeight,
     .width_prefixes = kOrcaWidth},
    {.family = "Cura",
     .role_tag_prefixes = kTypeTag,
     .role_tags = kCuraTags,
     .layer_markers = kLayerColon,
     .layer_height_prefixes = kCuraHeight},
    {.family = "ideaMaker",
     .role_tag_prefixes = kTypeTag,
     .role_tags = kIdeaMakerTags,
     .layer_markers = kLayerColon,
     .layer_z_prefixes = kZColon,
     .layer_height_prefixes = kHeightColon},
    {.family = "Simplify3D", .layer_markers = kSimplifyMarkers, .role_comments = kSimplifyComments},
    {.family = "KISSlicer",
     .layer_markers = kKisslicerMarkers,
     .quoted_role_names = kKisslicerPaths},
    // Skeinforge and Miracle-Grue write every comment in parentheses ("(<layer> 0.135 )",
    // "(Slice 3, 1 Extruder)"), which G-code drops, so there is nothing to read: their layers
    // come from Z (LayerCut::Auto). Miracle-Grue also extrudes on the A axis.
    {.family = "Skeinforge"},
    {.family = "Miracle-Grue"},
};

// One list per comment form over all dialects, each entry once, so that a comment is tested
// against each form once.
template <typename T> constexpr bool same_entry(const T &a, const T &b) { return a == b; }
constexpr bool same_entry(const CommentForm &a, const CommentForm &b) {
  return a.text == b.text && a.match == b.match;
}
constexpr bool same_entry(const RoleName &a, const RoleName &b) { return a.name == b.name; }

template <auto Field>
using EntryOf = std::remove_cvref_t<decltype(kDialects[0].*Field)>::value_type;

template <auto Field> constexpr auto collect_distinct() {
  constexpr size_t total = [] {
    size_t n = 0;
    for (const Dialect &dialect : kDialects)
      n += (dialect.*Field).size();
    return n;
  }();
  struct {
    std::array<EntryOf<Field>, total> entries{};
    size_t count = 0;
  } out;
  for (const Dialect &dialect : kDialects)
    for (const EntryOf<Field> &entry : dialect.*Field) {
      bool seen = false;
      for (size_t k = 0; k < out.count; ++k)
        seen = seen || same_entry(out.entries[k], entry);
      if (!seen)
        out.entries[out.count++] = entry;
    }
  return out;
}

template <auto Field> constexpr auto all_of() {
  constexpr auto collected = collect_distinct<Field>();
  std::array<EntryOf<Field>, collected.count> out{};
  for (size_t k = 0; k < collected.count; ++k)
    out[k] = collected.entries[k];
  return out;
}

constexpr auto kRoleTagPrefixes = all_of<&Dialect::role_tag_prefixes>();
constexpr auto kRoleTags = all_of<&Dialect::role_tags>();
constexpr auto kLayerMarkers = all_of<&Dialect::layer_markers>();
constexpr auto kLayerZPrefixes = all_of<&Dialect::layer_z_prefixes>();
constexpr auto kLayerHeightPrefixes = all_of<&Dialect::layer_height_prefixes>();
constexpr auto kWidthPrefixes = all_of<&Dialect::width_prefixes>();
constexpr auto kRoleComments = all_of<&Dialect::role_comments>();
constexpr auto kQuotedRoleNames = all_of<&Dialect::quoted_role_names>();

// A name means one kind in every dialect that writes it.
template <auto Field> constexpr bool kinds_agree() {
  for (const Dialect &a : kDialects)
    for (const RoleName &x : a.*Field)
      for (const Dialect &b : kDialects)
        for (const RoleName &y : b.*Field)
          if (x.name == y.name && x.kind != y.kind)
            return false;
  return true;
}
static_assert(kinds_agree<&Dialect::role_tags>() && kinds_agree<&Dialect::role_comments>() &&
              kinds_agree<&Dialect::quoted_role_names>());

constexpr std::string_view kQuoteOpen = "; '";
constexpr std::string_view kPathSuffix = " Path";

// Every form starts with ";" and one more byte, as every comment starts with ";": comparing
// that byte first rejects almost every other form without comparing the whole text.
constexpr std::string_view text_of(std::string_view text) { return text; }
constexpr std::string_view text_of(const CommentForm &form) { return form.text; }
constexpr bool starts_like_comments(const auto &forms) {
  for (const auto &form : forms)
    if (text_of(form).size() < 2 || text_of(form)[0] != ';')
      return false;
  return true;
}
static_assert(starts_like_comments(kRoleTagPrefixes) && starts_like_comments(kLayerMarkers) &&
              starts_like_comments(kLayerZPrefixes) && starts_like_comments(kLayerHeightPrefixes) &&
              starts_like_comments(kWidthPrefixes));

// Every comment form's text, in no particular order.
template <typename Visit> constexpr void for_each_form(Visit visit) {
  for (std::string_view form : kRoleTagPrefixes)
    visit(form);
  for (const CommentForm &form : kLayerMarkers)
    visit(form.text);
  for (std::string_view form : kLayerZPrefixes)
    visit(form);
  for (std::string_view form : kLayerHeightPrefixes)
    visit(form);
  for (std::string_view form : kWidthPrefixes)
    visit(form);
  for (const RoleName &form : kRoleComments)
    visit(form.name);
  visit(kQuoteOpen);
}

// The first three bytes of every form, as a set of (second byte, third byte) pairs (the first is
// always ';'): a comment whose pair begins no form is none of them, which rejects most comments
// (configuration lines, notes) after one lookup.
constexpr size_t kFormPrefixBytes = 3;
static_assert([] {
  bool long_enough = true;
  for_each_form([&](std::string_view form) {
    long_enough = long_enough && form.size() >= kFormPrefixBytes && form[0] == ';';
  });
  return long_enough;
}());
constexpr size_t pair_of(std::string_view text) {
  return static_cast<uint8_t>(text[1]) * size_t{256} + static_cast<uint8_t>(text[2]);
}
constexpr auto kFormPairs = [] {
  std::array<uint64_t, 256 * 256 / 64> pairs{};
  for_each_form([&](std::string_view form) {
    pairs[pair_of(form) / 64] |= uint64_t{1} << (pair_of(form) % 64);
  });
  return pairs;
}();

// Whether the comment may be one of the forms: its first three bytes begin one.
bool may_be_a_form(std::string_view comment) {
  if (comment.size() < kFormPrefixBytes || comment[0] != ';')
    return false;
  return (kFormPairs[pair_of(comment) / 64] >> (pair_of(comment) % 64)) & 1;
}

bool starts_with_form(std::string_view comment, std::string_view form) {
  return comment.size() >= form.size() && comment[1] == form[1] && comment.starts_with(form);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool matches(const CommentForm &form, std::string_view comment) {
  if (!starts_with_form(comment, form.text))
    return false;
  switch (form.match) {
  case Match::Whole:
    return comment.size() == form.text.size();
  case Match::Prefix:
    return true;
  case Match::PrefixThenDigit:
    return comment.size() > form.text.size() && is_ascii_digit(comment[form.text.size()]);
  }
  return false;
}

/// The rest of `comment` after the first of `prefixes` it starts with.
template <size_t N>
std::optional<std::string_view> after_prefix(const std::array<std::string_view, N> &prefixes,
                                             std::string_view comment) {
  for (std::string_view prefix : prefixes)
    if (starts_with_form(comment, prefix))
      return comment.substr(prefix.size());
  return std::nullopt;
}

template <size_t N>
const RoleName *find_name(const std::array<RoleName, N> &names, std::string_view name) {
  for (const RoleName &entry : names)
    if (entry.name == name)
      return &entry;
  return nullptr;
}

/// The first "z = number" of a marker (either case, any whitespace around "=").
std::optional<double> marker_z(std::string_view comment) {
  size_t n = comment.size();
  for (size_t i = 0; i < n; ++i) {
    if (comment[i] != 'z' && comment[i] != 'Z')
      continue;
    size_t j = i + 1;
    while (j < n && whitespace_len(comment, j) != 0)
      j += whitespace_len(comment, j);
    if (j >= n || comment[j] != '=')
      continue;
    ++j;
    while (j < n && whitespace_len(comment, j) != 0)
      j += whitespace_len(comment, j);
    size_t k = j;
    while (k < n && (is_ascii_digit(comment[k]) || comment[k] == '+' || comment[k] == '-' ||
                     comment[k] == '.'))
      ++k;
    if (std::optional<double> z = read_double(comment.substr(j, k - j)))
      return z;
  }
  return std::nullopt;
}

/// A whole role comment or a quoted path name.
std::optional<RoleComment> read_role_comment(std::string_view comment) {
  RoleComment role;
  if (comment.starts_with(kQuoteOpen)) {
    std::string_view name = comment.substr(kQuoteOpen.size());
    name = name.substr(0, name.find('\''));
    role.name = name;
    if (name.ends_with(kPathSuffix))
      name.remove_suffix(kPathSuffix.size());
    if (const RoleName *found = find_name(kQuotedRoleNames, name))
      role.kind = found->kind;
    // Too short to hold a name: the comment's own text is recorded, as for whole comments.
    if (comment.size() >= kQuoteOpen.size() + 3)
      return role;
  } else if (const RoleName *found = find_name(kRoleComments, comment)) {
    role.kind = found->kind;
  } else {
    return std::nullopt;
  }
  role.name = comment;
  while (role.name.starts_with("; "))
    role.name.remove_prefix(2);
  return role;
}

} // namespace

std::span<const Dialect> dialects() { return kDialects; }

Comment read_comment(std::string_view comment, CommentDetail detail) {
  if (!may_be_a_form(comment))
    return std::monostate{};
  if (std::optional<std::string_view> rest = after_prefix(kRoleTagPrefixes, comment)) {
    std::string_view name = trim(*rest);
    const RoleName *found = find_name(kRoleTags, name);
    return RoleComment{name, found ? found->kind : std::nullopt};
  }
  for (const CommentForm &form : kLayerMarkers)
    if (matches(form, comment))
      return LayerMarker{marker_z(comment)};
  if (std::optional<std::string_view> rest = after_prefix(kLayerZPrefixes, comment))
    return LayerZ{parse_mm(*rest)};
  const bool values = detail == CommentDetail::All;
  if (std::optional<std::string_view> rest = after_prefix(kLayerHeightPrefixes, comment))
    return LayerHeight{values ? parse_mm(*rest) : std::nullopt};
  if (std::optional<std::string_view> rest = after_prefix(kWidthPrefixes, comment))
    return BeadWidth{values ? parse_mm(*rest) : std::nullopt};
  if (std::optional<RoleComment> role = read_role_comment(comment))
    return *role;
  return std::monostate{};
}

std::optional<LayerMarker> layer_marker(std::string_view comment) {
  Comment read = read_comment(comment);
  if (const LayerMarker *marker = std::get_if<LayerMarker>(&read))
    return *marker;
  return std::nullopt;
}

std::optional<RoleComment> role_comment(std::string_view comment) {
  Comment read = read_comment(comment);
  if (const RoleComment *role = std::get_if<RoleComment>(&read))
    return *role;
  return std::nullopt;
}

} // namespace tolm::frontend::gcode
