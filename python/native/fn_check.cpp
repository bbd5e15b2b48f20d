#include <optional>
#include <string>

#include "binding/guard.h"
#include "check/check.h"
#include "native/definitions.h"
#include "parallel/pool.h"

namespace tolm::py {

bool Param<frontend::gcode::LayerCut>::read(Call &call, size_t index, Slot &slot) {
  if (!slot.name)
    return true;
  for (const auto &[name, cut] : kLayerCutNames)
    if (name == *slot.name) {
      slot.cut = cut;
      return true;
    }
  std::string message = std::string(call.signature().names[index]) + " must be ";
  for (size_t k = 0; k < kLayerCutNames.size(); ++k)
    message += (k == 0                          ? "\""
                : k + 1 < kLayerCutNames.size() ? ", \""
                                                : " or \"") +
               std::string(kLayerCutNames[k].first) + "\"";
  raise(ValueError{std::move(message)});
  return false;
}

bool Param<ProgressWords>::convert(Call &call, size_t index, Slot &slot) {
  if (!slot.take(call.object(index), PyBUF_WRITABLE))
    return false;
  // Another thread reads the words while the check writes them: each must be aligned.
  const bool fits =
      slot.view.len >= static_cast<Py_ssize_t>(ProgressWords::kCount * sizeof(uint64_t)) &&
      reinterpret_cast<uintptr_t>(slot.view.buf) % alignof(uint64_t) == 0;
  if (!fits)
    raise(ValueError{std::string(call.signature().names[index]) +
                     " must be a writable, aligned buffer of three 64-bit words"});
  return fits;
}

std::expected<json::Text, SourceFailure> check(const PathOrBytes &input, AtLeast<1> resolution_um,
                                               const std::optional<GivenMachine> &machine,
                                               frontend::gcode::LayerCut layers,
                                               ProgressWords progress,
                                               PresetNamed<unknown_printer_hint> printer,
                                               bool identities, bool in_parallel) {
  check::Options options;
  options.resolution_um = resolution_um.value;
  options.layer_cut = layers;
  // A whole machine profile is also the printability record's; any of the estimator's values
  // are the estimator's.
  if (machine) {
    if (machine->profile)
      options.profile = *machine->profile;
    options.machine = &machine->values;
  }
  options.preset = printer.preset;
  options.identities = identities;
  options.progress = progress.words;
  const ReleasedLock released;
  std::optional<parallel::SerialScope> serial;
  if (!in_parallel)
    serial.emplace();
  std::expected<check::Outcome, source::Error> outcome;
  if (input.path)
    outcome = check::check_file(*input.path, options);
  else
    outcome = check::check_bytes(input.bytes, options);
  if (!outcome)
    return std::unexpected(SourceFailure{std::move(outcome.error()), input.filename});
  json::Writer writer;
  check::write_outcome(writer, *outcome);
  return writer.take();
}

} // namespace tolm::py
