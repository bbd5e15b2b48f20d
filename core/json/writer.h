// A pretty-printing JSON writer that goes straight from records to text: two-space indentation,
// one member or element per line, ": " after keys, [] and {} for empty containers, doubles in
// their shortest round-trip form (integral values keep ".0"), non-finite doubles as null, and
// no trailing newline.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolm::json {

/// A text written once and owned: large texts live in a mapping of their own, which grows in
/// place or moves without copying and is backed by huge pages where the system grants them.
class Text {
public:
  Text() = default;
  explicit Text(size_t reserve_bytes) { grow(reserve_bytes); }
  ~Text() { release(); }
  Text(Text &&other) noexcept { steal(other); }
  Text &operator=(Text &&other) noexcept {
    if (this != &other) {
      release();
      steal(other);
    }
    return *this;
  }

  std::string_view view() const { return {begin_, static_cast<size_t>(cursor_ - begin_)}; }
  size_t size() const { return static_cast<size_t>(cursor_ - begin_); }
  /// Frees the text; it is left empty.
  void clear() {
    release();
    begin_ = cursor_ = limit_ = nullptr;
    mapped_ = false;
  }
  operator std::string_view() const { return view(); }
  /// A copy as a string.
  operator std::string() const { return std::string(view()); }

  /// Room for `bytes` more bytes at the returned cursor; advance with `commit`.
  char *room(size_t bytes) {
    if (static_cast<size_t>(limit_ - cursor_) < bytes)
      grow(bytes);
    return cursor_;
  }
  void commit(char *new_cursor) { cursor_ = new_cursor; }

private:
  void grow(size_t bytes);
  void release();
  void steal(Text &other) {
    begin_ = std::exchange(other.begin_, nullptr);
    cursor_ = std::exchange(other.cursor_, nullptr);
    limit_ = std::exchange(other.limit_, nullptr);
    mapped_ = std::exchange(other.mapped_, false);
  }

  char *begin_ = nullptr;
  char *cursor_ = nullptr;
  char *limit_ = nullptr;
  bool mapped_ = false;
};

class Writer {
public:
  explicit Writer(size_t reserve_bytes = 256) : out_(reserve_bytes) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  /// The key of the next member; the value written next belongs to it.
  void key(std::string_view name) {
    separate();
    write_string(name);
    append(": ", 2);
    after_key_ = true;
  }

  void value(int64_t v) { write_integer(v); }
  void value(uint64_t v) { write_integer(v); }
  void value(int v) { value(static_cast<int64_t>(v)); }
  void value(unsigned v) { value(static_cast<uint64_t>(v)); }
  void value(double v);
  void value(bool v);
  void value(std::string_view v) {
    separate();
    write_string(v);
  }
  void value(const char *v) { value(std::string_view(v)); }
  void null();

  /// Writes an array of `count` objects that all have the integer members `names`, object k's
  /// values given by `values_of(k)` (an array of N), as begin_array, begin_object and a `member`
  /// call for each, end_object and end_array would: the bulk of a program is its points.
  template <size_t N, class ValuesOf>
  void integer_object_array(std::span<const std::string_view, N> names, size_t count,
                            ValuesOf &&values_of);

  /// A writer of one piece of a larger text: it starts inside `depth` open containers, the
  /// innermost of which already has an element when `after_element`. Pieces written this way
  /// and appended in order with `append_elements` read as if written by one writer.
  static Writer inside(size_t depth, bool after_element, size_t reserve_bytes) {
    Writer writer(reserve_bytes);
    writer.has_elements_.assign(depth, 1);
    if (depth > 0)
      writer.has_elements_.back() = after_element;
    writer.depth_ = depth;
    return writer;
  }
  /// Appends pieces from `inside` writers (made at this writer's depth, each after an element
  /// when this container or an earlier piece has one) as elements of the open container;
  /// each piece is released once copied. `for_each(count, copy)` calls `copy(k)` once for each
  /// k in [0, count), in any order and on any threads (a large text's pieces are copied side
  /// by side).
  template <class ForEach> void append_elements(std::span<Text> pieces, ForEach &&for_each);

  /// What a write that only opens containers, with keys and strings in them, writes from one
  /// state and the state it leaves: recorded once by `record_opening`, written again by `replay`
  /// (every toolpath object of a program opens the same way up to its points).
  struct Opening {
    size_t depth = 0;
    bool had_element = false;
    std::string padded; // the text, with kChunk bytes of slack for put_run
    size_t size = 0;
    // Whether each container from the one open at `depth` to the innermost has an element after.
    std::vector<uint8_t> has_elements;
    bool after_key = false;
  };
  /// What `write(writer)` writes into a writer at `depth` inside containers that have elements,
  /// the innermost of which has one when `had_element`; `write` leaves open what it opens.
  template <class Write>
  static Opening record_opening(size_t depth, bool had_element, Write &&write) {
    Writer scratch = inside(depth, had_element, 256);
    write(scratch);
    Opening opening{depth, had_element, std::string(scratch.text()), scratch.out_.size(),
                    {},    false};
    opening.padded.append(kChunk, ' ');
    opening.has_elements.assign(scratch.has_elements_.begin() + (depth > 0 ? depth - 1 : 0),
                                scratch.has_elements_.begin() + scratch.depth_);
    opening.after_key = scratch.after_key_;
    return opening;
  }
  /// Writes `opening` when this writer is in the state it was recorded in; otherwise writes
  /// nothing and returns false.
  bool replay(const Opening &opening) {
    if (depth_ != opening.depth || after_key_ ||
        (depth_ > 0 && has_elements_[depth_ - 1] != opening.had_element))
      return false;
    out_.commit(put_run(out_.room(opening.size + kChunk), {opening.padded.data(), opening.size}));
    const size_t first = depth_ > 0 ? depth_ - 1 : 0;
    if (has_elements_.size() < first + opening.has_elements.size())
      has_elements_.resize(first + opening.has_elements.size());
    std::memcpy(has_elements_.data() + first, opening.has_elements.data(),
                opening.has_elements.size());
    depth_ = first + opening.has_elements.size();
    after_key_ = opening.after_key;
    return true;
  }

  /// Writes `member_name: v` in one call.
  template <class T> void member(std::string_view member_name, const T &v) {
    key(member_name);
    value(v);
  }

  /// The text written so far; valid until the next write.
  std::string_view text() const { return out_.view(); }
  /// The finished text; the writer is left empty.
  Text take() {
    depth_ = 0;
    after_key_ = false;
    return std::exchange(out_, Text());
  }

private:
  // Indentation is copied in chunks of this many bytes, so every write asks for that much slack.
  static constexpr size_t kChunk = 32;
  // Containers up to this depth are indented by one chunked copy from a ready-made run.
  static constexpr size_t kRunDepth = 128;
  // ",\n" and the spaces of the deepest run, plus a chunk of slack for the chunked copy.
  static constexpr std::array<char, 2 + 2 * kRunDepth + kChunk> kCommaNewlineSpaces = [] {
    std::array<char, 2 + 2 * kRunDepth + kChunk> run{};
    run.fill(' ');
    run[0] = ',';
    run[1] = '\n';
    return run;
  }();

  static bool plain(std::string_view text) {
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == '"' || byte == '\\')
        return false;
    }
    return true;
  }

  // Before a value: nothing after a key; otherwise a comma after an earlier element, then a new
  // line indented to the current depth.
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0)
      return;
    uint8_t &has_elements = has_elements_[depth_ - 1];
    const bool comma = has_elements;
    has_elements = 1;
    newline_indent(depth_, comma);
  }

  void newline_indent(size_t depth, bool comma) {
    if (depth > kRunDepth) {
      deep_newline_indent(depth, comma);
      return;
    }
    char *at = out_.room(2 * depth + 2 + kChunk);
    out_.commit(put_newline_indent(at, depth, comma));
  }

  // Writes a comma when asked, a new line and the indentation of `depth` (at most kRunDepth)
  // at `at`, which has kChunk bytes of slack beyond them; returns the end.
  static char *put_newline_indent(char *at, size_t depth, bool comma) {
    const size_t bytes = 2 * depth + 1 + comma;
    const char *from = kCommaNewlineSpaces.data() + !comma;
    for (size_t k = 0; k < bytes; k += kChunk)
      std::memcpy(at + k, from + k, kChunk);
    return at + bytes;
  }

  void open(char bracket) {
    separate();
    if (depth_ == has_elements_.size())
      has_elements_.push_back(0);
    has_elements_[depth_++] = 0;
    append(&bracket, 1);
  }

  void close(char bracket) {
    --depth_;
    if (has_elements_[depth_])
      newline_indent(depth_, false);
    append(&bracket, 1);
  }

  template <class Int> void write_integer(Int v) {
    separate();
    char *at = out_.room(24);
    out_.commit(std::to_chars(at, at + 24, v).ptr);
  }

  void append(const char *text, size_t bytes) {
    char *at = out_.room(bytes);
    std::memcpy(at, text, bytes);
    out_.commit(at + bytes);
  }

  void write_string(std::string_view text) {
    if (!plain(text)) {
      write_escaped_string(text);
      return;
    }
    char *at = out_.room(text.size() + 2);
    *at++ = '"';
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    *at++ = '"';
    out_.commit(at);
  }

  void write_escaped_string(std::string_view text);

  // Copies `run` to `at`, which has kChunk bytes of slack beyond it; returns the end.
  static char *put_run(char *at, std::string_view run) {
    for (size_t k = 0; k < run.size(); k += kChunk)
      std::memcpy(at + k, run.data() + k, kChunk);
    return at + run.size();
  }

  // A run of fixed text, stored with kChunk bytes of slack for put_run.
  struct Run {
    std::string padded;
    size_t size = 0;
    std::string_view view() const { return {padded.data(), size}; }
  };
  // The fixed text of an array of objects of integer members at one depth: the first object's
  // opening up to its first number, the text from one object's last number to the next one's
  // first, the text before each later member's number, and the last object's closing.
  struct ObjectRuns {
    size_t depth = 0;
    std::vector<std::string> names;
    Run first, between, last;
    std::vector<Run> members;
  };
  // Makes object_runs_ those of objects with `names` in the open array; false when a name
  // needs escaping (the objects are then written member by member).
  bool prepare_object_runs(std::span<const std::string_view> names);
  void deep_newline_indent(size_t depth, bool comma);

  Text out_;
  // One entry per container opened at some time; the first depth_ belong to open containers and
  // say whether the container has an element yet.
  std::vector<uint8_t> has_elements_;
  size_t depth_ = 0;
  bool after_key_ = false;
  ObjectRuns object_runs_;
};

/// Writes `v` in decimal at `at` (room for 20 bytes); returns the end.
inline char *write_integer_digits(char *at, int64_t v) {
  static constexpr char kPairs[] = "00010203040506070809101112131415161718192021222324252627282930"
                                   "31323334353637383940414243444546474849505152535455565758596061"
                                   "62636465666768697071727374757677787980818283848586878889909192"
                                   "93949596979899";
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *at++ = '-';
    u = 0 - u;
  }
  // 10^k for k >= 1, and 0 for k = 0 so that zero has a digit.
  static constexpr std::array<uint64_t, 20> kPowers = [] {
    std::array<uint64_t, 20> powers{};
    uint64_t power = 1;
    for (size_t k = 1; k < powers.size(); ++k)
      powers[k] = power *= 10;
    return powers;
  }();
  // floor(log10(2^bits)) (1233 / 4096 is just above log10 2) is the digit count or one less.
  const size_t guess = static_cast<size_t>(std::bit_width(u | 1)) * 1233 >> 12;
  char *const end = at + guess + (u >= kPowers[guess]);
  char *p = end;
  while (u >= 100) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * (u % 100), 2);
    u /= 100;
  }
  if (u >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * u, 2);
  } else {
    *--p = static_cast<char>('0' + u);
  }
  return end;
}

template <size_t N, class ValuesOf>
void Writer::integer_object_array(std::span<const std::string_view, N> names, size_t count,
                                  ValuesOf &&values_of) {
  begin_array();
  if (count == 0 || !prepare_object_runs(names)) {
    for (size_t k = 0; k < count; ++k) {
      const std::array<int64_t, N> values = values_of(k);
      begin_object();
      for (size_t m = 0; m < N; ++m)
        member(names[m], values[m]);
      end_object();
    }
    end_array();
    return;
  }
  const std::string_view first = object_runs_.first.view(), between = object_runs_.between.view();
  size_t object_bytes = between.size() + N * 20 + kChunk;
  for (size_t m = 1; m < N; ++m)
    object_bytes += object_runs_.members[m - 1].size;
  for (size_t k = 0; k < count; ++k) {
    const std::array<int64_t, N> values = values_of(k);
    char *at = out_.room(object_bytes);
    at = put_run(at, k == 0 ? first : between);
    at = write_integer_digits(at, values[0]);
    for (size_t m = 1; m < N; ++m) {
      at = put_run(at, object_runs_.members[m - 1].view());
      at = write_integer_digits(at, values[m]);
    }
    out_.commit(at);
  }
  const std::string_view last = object_runs_.last.view();
  out_.commit(put_run(out_.room(last.size() + kChunk), last));
  has_elements_[depth_ - 1] = 1;
  end_array();
}

template <class ForEach> void Writer::append_elements(std::span<Text> pieces, ForEach &&for_each) {
  std::vector<size_t> offsets(pieces.size() + 1, 0);
  for (size_t k = 0; k < pieces.size(); ++k)
    offsets[k + 1] = offsets[k] + pieces[k].size();
  if (offsets.back() == 0)
    return;
  char *at = out_.room(offsets.back());
  auto copy = [&](size_t k) {
    if (pieces[k].size() == 0)
      return;
    std::memcpy(at + offsets[k], pieces[k].view().data(), pieces[k].size());
    pieces[k].clear();
  };
  for_each(pieces.size(), copy);
  out_.commit(at + offsets.back());
  if (depth_ > 0)
    has_elements_[depth_ - 1] = 1;
}

/// Writes a double in its shortest round-trip form, with ".0" for integral values, and "null"
/// for a non-finite one, into at least 32 bytes at `at`; returns the end.
char *write_double(char *at, double v);

/// Appends a double as `write_double` writes it.
void append_double(std::string &out, double v);

} // namespace tolm::json
