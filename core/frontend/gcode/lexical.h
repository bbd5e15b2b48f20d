// Lexical helpers of the G-code reader: Unicode whitespace and decimal numbers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolm::frontend::gcode {

/// Length in bytes of the Unicode whitespace character starting at `text[at]` (UTF-8), or 0.
size_t whitespace_len(std::string_view text, size_t at);

/// `text` without leading and trailing Unicode whitespace.
std::string_view trim(std::string_view text);

/// Exact powers of ten, 10^0 to 10^22.
inline constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/// Reads the common decimal form at `p` ("12", "-3.25", ".019", "5."): an optional sign, then 1
/// to 15 digits with an optional point. Returns the end of its digits (the caller checks what
/// follows), or nullptr when there are none or more than 15. The value is correctly rounded: a
/// mantissa below 2^53 divided by an exact power of ten is one IEEE operation.
/// `kTerminated`: the byte at `stop` is readable and is no digit, sign or point (a line feed, a
/// ';', the NUL after a string's text), so no byte is compared with `stop`.
template <bool kTerminated = false>
[[gnu::always_inline]] inline const char *read_common_decimal(const char *p, const char *stop,
                                                              double &value) {
  // Inside the text: before `stop`, or anywhere up to the terminating byte.
  const auto inside = [stop](const char *at) { return kTerminated || at != stop; };
  bool negative = false;
  if constexpr (kTerminated) {
    // Without a branch: the signs of coordinates do not follow a pattern.
    negative = *p == '-';
    p += (*p == '-') | (*p == '+');
  } else if (p != stop && (*p == '-' || *p == '+')) {
    negative = *p == '-';
    ++p;
  }
  uint64_t mantissa = 0;
  const char *const whole_start = p;
  for (unsigned digit; inside(p) && (digit = static_cast<unsigned char>(*p) - '0') <= 9; ++p)
    mantissa = mantissa * 10 + digit;
  const char *fraction_start = p;
  const bool point = inside(p) && *p == '.';
  if (point) {
    fraction_start = ++p;
    for (unsigned digit; inside(p) && (digit = static_cast<unsigned char>(*p) - '0') <= 9; ++p)
      mantissa = mantissa * 10 + digit;
  }
  // The digits, less one when there is a point; past 15 the mantissa may not be exact (or may
  // have wrapped). (The fraction's digits are then at most 15 too.)
  const auto digits = static_cast<size_t>(p - whole_start) - point;
  if (digits - 1 >= 15)
    return nullptr;
  // A whole number needs no division (the one by 1 is exact). The mantissa, below 10^15, is
  // converted as a signed number: one instruction.
  const auto whole = static_cast<double>(static_cast<int64_t>(mantissa));
  const auto fraction = static_cast<size_t>(p - fraction_start);
  const double v = fraction == 0 ? whole : whole / kPow10[fraction];
  value = negative ? -v : v;
  return p;
}

/// The whole text read as a double: an optional sign, then decimal digits with an optional point
/// and exponent ("1", "-.5", "2.", "1E3"), or inf, infinity, nan (any case). Values beyond the
/// double range read as infinities, tiny ones as zero. Anything else (also "") does not read.
std::optional<double> read_double(std::string_view text);

/// The trimmed text read as a double, given only when it reads and is finite.
std::optional<double> parse_mm(std::string_view text);

} // namespace tolm::frontend::gcode
