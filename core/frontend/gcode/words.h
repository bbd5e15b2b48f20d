// The line reader of G-code, shared by the parser and the estimator: a line split into code and
// comment; the words of the code (the command, the parameters D, E, I, J, R, X, Y, Z, and which
// of the rotary axes A, B, C the line names); the value of any one word letter.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "parallel/interrupt.h"

namespace tolm::frontend::gcode {

/// Bytes that end the plain code of a line: a comment or a parenthesis.
inline constexpr auto kCodeBreaks = [] {
  std::array<bool, 256> table{};
  table[';'] = table['('] = table[')'] = true;
  return table;
}();

/// The code and the comment (from its ';' on) of one line, carriage returns at its end removed.
struct LineParts {
  std::string_view code;
  std::string_view comment;
  /// Whether the code is known to hold no checksum ('*'), as for lines of plain code.
  bool without_checksum = false;
};

/// Splits a line; parenthesised text is dropped from the code (the code then lives in `buffer`).
LineParts split_line(std::string_view line, std::string &buffer);

/// Bytes after which a line is more than plain code: its end, a comment, a parenthesis or a
/// checksum.
inline constexpr auto kPlainCodeEnds = [] {
  std::array<bool, 256> table = kCodeBreaks;
  table['*'] = table['\n'] = true;
  return table;
}();

/// The first byte in [p, end) that `kPlainCodeEnds` marks, or `end`; sixteen bytes at a time.
inline const char *plain_code_end(const char *p, const char *end) {
  if constexpr (std::endian::native == std::endian::little) {
    using Bytes = unsigned char __attribute__((vector_size(16)));
    while (end - p >= 16) {
      Bytes bytes;
      std::memcpy(&bytes, p, 16);
      Bytes marked =
          (bytes == ';') | (bytes == '(') | (bytes == ')') | (bytes == '*') | (bytes == '\n');
      uint64_t halves[2];
      std::memcpy(halves, &marked, 16);
      if (halves[0] != 0)
        return p + std::countr_zero(halves[0]) / 8;
      if (halves[1] != 0)
        return p + 8 + std::countr_zero(halves[1]) / 8;
      p += 16;
    }
  }
  while (p != end && !kPlainCodeEnds[static_cast<unsigned char>(*p)])
    ++p;
  return p;
}

/// Calls `on_line(const LineParts &)` for each line of `text`, which starts at a line start, in
/// order. Every line ended by a line feed counts; the piece after the last line feed (empty
/// when the text ends with one) is a line only when `last` (the text's end). `buffer` holds the
/// code of lines with parentheses. Stops on an interrupt (a check every few thousand lines).
template <typename OnLine>
void read_lines(std::string_view text, bool last, std::string &buffer, OnLine &&on_line) {
  const char *p = text.data();
  const char *end = p + text.size();
  parallel::PeriodicCheck<> interrupt_check;
  while (true) {
    interrupt_check.tick();
    // Most lines are plain code: read in the pass that finds their end.
    const char *q = plain_code_end(p, end);
    if (q != end && *q == '\n') {
      std::string_view code(p, static_cast<size_t>(q - p));
      while (!code.empty() && code.back() == '\r')
        code.remove_suffix(1);
      on_line(LineParts{code, {}, true});
      p = q + 1;
      continue;
    }
    const auto *newline =
        q == end ? nullptr
                 : static_cast<const char *>(std::memchr(q, '\n', static_cast<size_t>(end - q)));
    if (newline == nullptr) {
      if (last)
        on_line(split_line(std::string_view(p, static_cast<size_t>(end - p)), buffer));
      return;
    }
    on_line(split_line(std::string_view(p, static_cast<size_t>(newline - p)), buffer));
    p = newline + 1;
  }
}

/// The code without its checksum ("*" and what follows).
std::string_view without_checksum(std::string_view code);

/// Parameters the parser uses, in letter order.
enum Param : uint8_t { kD, kE, kI, kJ, kR, kX, kY, kZ, kParamCount };

struct Words {
  /// 'G', 'M' or 'T' of the first command word; 0 when the line has none.
  char command = 0;
  /// The command word's number (NaN when it does not read).
  double command_value = NAN;
  /// Finite parameter values as written (before unit scaling); a later word overrides. Only the
  /// values of given words are set (left unset, the line's words are read without clearing them).
  double values[kParamCount];
  uint8_t given = 0;
  /// Rotary-axis words with a finite number: bit 0 for A, 1 for B, 2 for C.
  uint8_t rotary_given = 0;
  /// The last F word whose number reads, infinities included (NaN when there is none).
  double feed = NAN;

  bool has(Param p) const { return (given >> p) & 1; }
  /// The value of a given word (0 for a word not given).
  double get(Param p) const { return has(p) ? values[p] : 0.0; }
};

/// Reads the words of a code text: every ASCII letter starts a word (upper-cased); its number is
/// the longest run of digits, '+', '-' and '.', continued by a lower-case "e" exponent only after
/// a digit and before an optional sign and a digit. An upper-case "E" always starts a new word,
/// so "G1E5" is G1 with E5.
Words scan_words(std::string_view code);

/// `scan_words` of a code text followed in memory by a readable byte, such as the line feed,
/// carriage return, ';', '(', ')' or '*' of the text it was cut from, or the NUL after a
/// string's characters: when that byte continues no number, the numbers are read without a
/// bounds check per byte.
Words scan_terminated_words(std::string_view code);

/// The words of `code`, cut from `text` or from `buffer` (a string's characters, whose NUL
/// follows them): `scan_terminated_words` unless the code ends the text (a last line without a
/// line feed), where no readable byte follows it.
inline Words scan_words_cut_from(std::string_view code, std::string_view text,
                                 std::string_view buffer) {
  const auto end = reinterpret_cast<uintptr_t>(code.data() + code.size());
  const bool followed = end - reinterpret_cast<uintptr_t>(text.data()) < text.size() ||
                        end - reinterpret_cast<uintptr_t>(buffer.data()) <= buffer.size();
  return followed ? scan_terminated_words(code) : scan_words(code);
}

/// The value of the last word `letter` (either case) of a code text whose number reads, by the
/// word rule of `scan_words` (NaN and infinities included: the caller rejects them).
std::optional<double> word_value(std::string_view code, char letter);

} // namespace tolm::frontend::gcode
