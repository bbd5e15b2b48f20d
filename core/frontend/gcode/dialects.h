// What slicers write into their comments: one table per slicer family, and the reading of one
// comment by all of them. Files do not name their slicer reliably (post-processors rewrite the
// header, start code is copied between profiles), so every comment is read by every dialect.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "ir/geometry.h"

namespace tolm::frontend::gcode {

/// How a comment form matches a comment (compared from its ";" on, byte for byte).
enum class Match : uint8_t {
  Whole,           ///< the comment is the form
  Prefix,          ///< the comment starts with the form
  PrefixThenDigit, ///< the comment starts with the form followed by an ASCII digit
};

/// A comment text that a slicer writes, and how it is matched.
struct CommentForm {
  std::string_view text;
  Match match = Match::Prefix;
};

/// A feature name a slicer writes and the region kind it prints; no kind for a feature that
/// prints no region (skirt, brim, prime pillar).
struct RoleName {
  std::string_view name;
  std::optional<ir::RegionKind> kind;
};

/// The comment forms of one slicer family. A comment is read as the first of these that matches
/// it in any dialect, in field order: role tag, layer marker, layer Z, layer height, bead width,
/// role comment.
struct Dialect {
  std::string_view family;
  /// Prefixes of a role tag line; the rest, trimmed, is a name of some dialect's `role_tags`,
  /// and a name no dialect lists is a feature without a known role.
  std::span<const std::string_view> role_tag_prefixes = {};
  std::span<const RoleName> role_tags = {};
  /// Comments that begin a layer; a marker's Z is its first "z = number" (either case).
  std::span<const CommentForm> layer_markers = {};
  /// Prefixes of comments whose rest is the layer's Z, its height, and the bead width, in mm.
  std::span<const std::string_view> layer_z_prefixes = {};
  std::span<const std::string_view> layer_height_prefixes = {};
  std::span<const std::string_view> width_prefixes = {};
  /// Whole comments that name the feature printed next ("; perimeter").
  std::span<const RoleName> role_comments = {};
  /// Names of quoted path comments ("; 'Loop Path', 1.0, ..."): every comment that starts with
  /// "; '" names a feature, the name up to the next "'" without a final " Path"; a name no
  /// dialect lists is a feature without a role.
  std::span<const RoleName> quoted_role_names = {};
};

/// The dialects the reader knows.
std::span<const Dialect> dialects();

/// A role tag or role comment: the feature name as the slicer wrote it and the kind it prints.
struct RoleComment {
  /// The name ("Skirt/Brim", "WALL-OUTER", "Sparse Infill Path", "skirt"): a view into the comment.
  std::string_view name;
  /// None for a feature without a role, or a tag no dialect lists.
  std::optional<ir::RegionKind> kind;
};

/// A layer marker and the Z it carries, if it carries one.
struct LayerMarker {
  std::optional<double> z_mm;
};

/// A comment giving the layer's Z; its value in mm when it reads as a finite number.
struct LayerZ {
  std::optional<double> z_mm;
};

/// A comment giving the layer height; its value in mm when it reads as a finite number.
struct LayerHeight {
  std::optional<double> height_mm;
};

/// A comment giving the bead width; its value in mm when it reads as a finite number.
struct BeadWidth {
  std::optional<double> width_mm;
};

/// What one comment says: nothing the reader uses (monostate), or one of the records above.
using Comment =
    std::variant<std::monostate, RoleComment, LayerMarker, LayerZ, LayerHeight, BeadWidth>;

/// How much of a comment is read.
enum class CommentDetail : uint8_t {
  All,             ///< every value
  NoWidthOrHeight, ///< a bead width or layer height without its value (for readers that use
                   ///< neither)
};

/// Reads one comment, given from its ";" on (views in the result point into it).
Comment read_comment(std::string_view comment, CommentDetail detail = CommentDetail::All);

/// The layer marker `comment` is, if it is one.
std::optional<LayerMarker> layer_marker(std::string_view comment);

/// The role tag or role comment `comment` is, if it is one.
std::optional<RoleComment> role_comment(std::string_view comment);

} // namespace tolm::frontend::gcode
