#include "estimate/dialect.h"

#include <variant>

#include "frontend/gcode/dialects.h"

namespace tolm::estimate {

CommentMeaning read_comment(std::string_view comment) {
  namespace gcode = frontend::gcode;
  CommentMeaning meaning;
  gcode::Comment read = gcode::read_comment(comment, gcode::CommentDetail::NoWidthOrHeight);
  if (const auto *role = std::get_if<gcode::RoleComment>(&read)) {
    meaning.kind = CommentMeaning::Kind::Role;
    meaning.role = role->name;
  } else if (const auto *marker = std::get_if<gcode::LayerMarker>(&read)) {
    meaning.kind = CommentMeaning::Kind::LayerStart;
    meaning.z_mm = marker->z_mm.value_or(NAN);
  } else if (const auto *z = std::get_if<gcode::LayerZ>(&read)) {
    if (z->z_mm) {
      meaning.kind = CommentMeaning::Kind::LayerZ;
      meaning.z_mm = *z->z_mm;
    }
  }
  return meaning;
}

} // namespace tolm::estimate
