// The definitions that the module functions of `tolm._native` bind, and the parameter types
// that only they take.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "binding/arguments.h"
#include "binding/errors.h"
#include "binding/readers.h"
#include "binding/ref.h"
#include "estimate/estimate.h"
#include "estimate/machine.h"
#include "estimate/presets.h"
#include "frontend/gcode/layer_cut.h"
#include "ir/lo.h"
#include "kinematics/machine_profile.h"
#include "source/source.h"
#include "json/writer.h"

namespace tolm::py {

/// A dict: the core library's version, the compiler and whether it carries the sanitizers.
Ref build_info();

/// A buffer held for the duration of a call (bytes, bytearray, mmap, ...).
struct HeldBuffer {
  HeldBuffer() = default;
  HeldBuffer(const HeldBuffer &) = delete;
  HeldBuffer &operator=(const HeldBuffer &) = delete;
  ~HeldBuffer() {
    if (held)
      PyBuffer_Release(&view);
  }
  /// Takes the buffer of `object` as `flags` ask for it; false with the exception set when it
  /// has none.
  bool take(PyObject *object, int flags = PyBUF_SIMPLE) {
    held = PyObject_GetBuffer(object, &view, flags) == 0;
    return held;
  }
  std::span<const uint8_t> bytes() const {
    return {static_cast<const uint8_t *>(view.buf), static_cast<size_t>(view.len)};
  }

  Py_buffer view{};
  bool held = false;
};

/// What `read_source` reads: the content itself (a bytes-like object), or the file a path names.
struct PathOrBytes {
  std::span<const uint8_t> bytes;
  std::optional<std::filesystem::path> path;
  /// The path object as given (borrowed), for the OSError of a file that cannot be read.
  PyObject *filename = nullptr;
};

/// The G-code text and metadata of a file or of bytes, as a dict.
std::expected<Ref, SourceFailure> read_source(const PathOrBytes &input,
                                              const source::Limits &limits);

/// A bytes-like object, held as a buffer for the call, or anything `os.fspath` accepts. The input
/// is looked at in the second stage, after every other argument has been converted: a bad one
/// refused first.
template <> struct Param<PathOrBytes> {
  struct Slot {
    PyObject *input = nullptr;
    HeldBuffer buffer;
    Ref filename;
    std::filesystem::path path;
  };
  static bool convert(Call &call, size_t index, Slot &slot) {
    slot.input = call.object(index);
    return true;
  }
  static bool read(Call &call, size_t index, Slot &slot);
  static PathOrBytes get(Slot &slot);
};

/// The decoding limits: None takes the core's defaults, an int bounds the decoded text (a
/// negative one raises ValueError naming the parameter).
template <> struct Param<source::Limits> {
  using Slot = source::Limits;
  static consteval std::monostate parse_default(std::string_view text) {
    expect_none_default(text);
    return {};
  }
  static void set_default(Slot &slot, std::monostate) { slot = {}; }
  static bool convert(Call &call, size_t index, Slot &slot);
  static const source::Limits &get(Slot &slot) { return slot; }
};

/// G-code text given as a str or as any object exposing a buffer.
struct GcodeText {
  std::string_view text;
};

template <> struct Param<GcodeText> {
  struct Slot {
    HeldBuffer buffer;
    std::string_view text;
  };
  static bool convert(Call &call, size_t index, Slot &slot);
  static GcodeText get(Slot &slot) { return {slot.text}; }
};

/// The machine a caller gives as JSON: any of the estimator's machine values, and the whole
/// machine profile when the text is one.
struct GivenMachine {
  estimate::MachineLayer values;
  std::optional<kinematics::MachineProfile> profile;
};

template <> struct JsonReader<GivenMachine> {
  static constexpr std::string_view prefix = "invalid machine JSON; ";
  static std::expected<GivenMachine, json::ReadError> read(std::string_view text);
};

/// A bundled printer named by a str, or none; an unknown name raises ValueError with the message
/// `Unknown(name)`.
template <std::string (*Unknown)(std::string_view)> struct PresetNamed {
  const estimate::Preset *preset = nullptr;
};

/// None (the default) or a str, looked up in the second stage.
template <std::string (*Unknown)(std::string_view)> struct Param<PresetNamed<Unknown>> {
  using Name = Param<std::optional<std::string_view>>;
  struct Slot {
    std::optional<std::string_view> name;
    const estimate::Preset *preset = nullptr;
  };
  static consteval std::monostate parse_default(std::string_view text) {
    return Name::parse_default(text);
  }
  static void set_default(Slot &slot, std::monostate) { slot.name.reset(); }
  static bool convert(Call &call, size_t index, Slot &slot) {
    return Name::convert(call, index, slot.name);
  }
  static bool read(Call &, size_t, Slot &slot) {
    if (!slot.name)
      return true;
    slot.preset = estimate::find_preset(*slot.name);
    if (slot.preset == nullptr) {
      raise(ValueError{Unknown(*slot.name)});
      return false;
    }
    return true;
  }
  static PresetNamed<Unknown> get(Slot &slot) { return {slot.preset}; }
};

/// "unknown printer preset `name`; expected one of `a`, `b`, ...".
std::string unknown_preset_listing(std::string_view name);
/// "unknown printer `name`; tolm printers lists the bundled ones".
std::string unknown_printer_hint(std::string_view name);

/// The print-time report (JSON) of `gcode` on `machine`, or on the preset named `preset`; it is
/// timed without the interpreter lock.
json::Text estimate(GcodeText gcode, const std::optional<GivenMachine> &machine,
                    PresetNamed<unknown_preset_listing> preset);

/// The bundled printer presets as JSON.
json::Text printers();

/// The names a caller gives the layer cuts, written once: the default is parsed with them at
/// compile time and the message of a bad name lists them.
inline constexpr std::array<std::pair<std::string_view, frontend::gcode::LayerCut>, 3>
    kLayerCutNames = {{{"auto", frontend::gcode::LayerCut::Auto},
                       {"markers", frontend::gcode::LayerCut::Markers},
                       {"z", frontend::gcode::LayerCut::Z}}};

/// The name of a layer cut, as callers give it.
inline const char *layer_cut_name(frontend::gcode::LayerCut cut) {
  for (const auto &[name, known] : kLayerCutNames)
    if (known == cut)
      return name.data();
  return "";
}

/// A layer cut by its name: a str, or None for the default; an unknown name raises ValueError in
/// the second stage.
template <> struct Param<frontend::gcode::LayerCut> {
  struct Slot {
    std::optional<std::string_view> name;
    frontend::gcode::LayerCut cut{};
  };
  static constexpr bool none_is_default = true;
  static consteval frontend::gcode::LayerCut parse_default(std::string_view text) {
    const std::string_view name = parse_str_default(text);
    for (const auto &[known, cut] : kLayerCutNames)
      if (known == name)
        return cut;
    throw "a layer cut's default is one of its names";
  }
  static void set_default(Slot &slot, frontend::gcode::LayerCut cut) {
    slot.name.reset();
    slot.cut = cut;
  }
  static bool convert(Call &call, size_t index, Slot &slot) {
    std::string_view name;
    if (!call.str(index, name, "str or None"))
      return false;
    slot.name = name;
    return true;
  }
  static bool read(Call &call, size_t index, Slot &slot);
  static frontend::gcode::LayerCut get(Slot &slot) { return slot.cut; }
};

/// The caller's progress words: three 64-bit words that a check writes while another thread
/// reads them.
struct ProgressWords {
  static constexpr size_t kCount = 3;
  uint64_t *words = nullptr;
};

/// None (the default), or a writable buffer of at least three aligned 64-bit words held for the
/// call; any other buffer raises ValueError.
template <> struct Param<ProgressWords> {
  using Slot = HeldBuffer;
  static constexpr bool none_is_default = true;
  static consteval std::monostate parse_default(std::string_view text) {
    expect_none_default(text);
    return {};
  }
  static void set_default(Slot &, std::monostate) {}
  static bool convert(Call &call, size_t index, Slot &slot);
  static ProgressWords get(Slot &slot) {
    return {slot.held ? static_cast<uint64_t *>(slot.view.buf) : nullptr};
  }
};

/// The check report (JSON) of a file or of bytes; it runs without the interpreter lock.
std::expected<json::Text, SourceFailure> check(const PathOrBytes &input, AtLeast<1> resolution_um,
                                               const std::optional<GivenMachine> &machine,
                                               frontend::gcode::LayerCut layers,
                                               ProgressWords progress,
                                               PresetNamed<unknown_printer_hint> printer,
                                               bool identities, bool in_parallel);

/// "layer index out of range": a layer argument past the plan's last layer, or negative.
inline const ValueError kLayerIndexOutOfRange{"layer index out of range"};

/// A row-major matrix the core built, owned by the Python object that exports it through the
/// buffer protocol: NumPy wraps its values where they lie.
struct NativeMatrix {
  /// rows * columns values: 0/1 cells of a raster, or the float64 rows of a feature matrix.
  std::variant<std::vector<uint8_t>, std::vector<double>> values;
  std::array<Py_ssize_t, 2> shape{};
  std::array<Py_ssize_t, 2> strides{};
};

/// The class `tolm._native.Matrix`, whose instances own a `NativeMatrix`.
PyObject *make_matrix_type(PyObject *module);

/// The travel-order pass that `check` measures: a dict with the reordered low-level program
/// (JSON), the travel before and after it (µm) and whether the material fingerprint at
/// `resolution_um` is unchanged. Runs without the interpreter lock.
Ref travel_order(ir::lo::Program program, AtLeast<1> resolution_um);

/// The low-level program (JSON) of a file or of bytes cut into layers as `layers` says, its
/// diagnostics (JSON) and the cut used ("markers" or "z"), as a dict. Runs without the lock.
std::expected<Ref, SourceFailure> parse(const PathOrBytes &input, frontend::gcode::LayerCut layers);

/// `(matrix, (rows, columns), (x_um, y_um))`: the occupied cells of one layer over their
/// bounding box, row j - min_j and column i - min_i holding cell (i, j), whose corner
/// (min_i, min_j) times the resolution is the origin.
std::expected<Ref, ValueError> occupancy_raster(const ir::lo::Program &program, int64_t layer,
                                                AtLeast<1> resolution_um);

/// `(matrix, rows, columns)`: the float64 feature rows of every toolpath.
Ref feature_rows(const ir::lo::Program &program);

} // namespace tolm::py
