#include "frontend/gcode/words.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "frontend/gcode/lexical.h"

namespace tolm::frontend::gcode {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// What a byte starts: nothing (0), a parameter word (its index + 1), a command word, a rotary-axis
// word, or a word the parser ignores. Letters of either case.
constexpr uint8_t kNotWord = 0;
constexpr uint8_t kCommandWord = kParamCount + 1;
constexpr uint8_t kRotaryWord = kParamCount + 2;
constexpr uint8_t kOtherWord = kParamCount + 3;
constexpr uint8_t kFeedWord = kParamCount + 4;

constexpr auto kWordClass = [] {
  std::array<uint8_t, 256> table{};
  for (char c = 'A'; c <= 'Z'; ++c) {
    uint8_t kind = kOtherWord;
    switch (c) {
    case 'D':
      kind = kD + 1;
      break;
    case 'E':
      kind = kE + 1;
      break;
    case 'I':
      kind = kI + 1;
      break;
    case 'J':
      kind = kJ + 1;
      break;
    case 'R':
      kind = kR + 1;
      break;
    case 'X':
      kind = kX + 1;
      break;
    case 'Y':
      kind = kY + 1;
      break;
    case 'Z':
      kind = kZ + 1;
      break;
    case 'G':
    case 'M':
    case 'T':
      kind = kCommandWord;
      break;
    case 'A':
    case 'B':
    case 'C':
      kind = kRotaryWord;
      break;
    case 'F':
      kind = kFeedWord;
      break;
    default:
      break;
    }
    table[static_cast<uint8_t>(c)] = kind;
    table[static_cast<uint8_t>(c - 'A' + 'a')] = kind;
  }
  return table;
}();

size_t number_end(std::string_view code, size_t at) {
  size_t n = code.size();
  bool digit = false;
  while (at < n) {
    char c = code[at];
    if (is_digit(c))
      digit = true;
    else if (c != '+' && c != '-' && c != '.')
      break;
    ++at;
  }
  if (digit && at < n && code[at] == 'e') {
    size_t k = at + 1;
    if (k < n && (code[k] == '+' || code[k] == '-'))
      ++k;
    if (k < n && is_digit(code[k])) {
      while (k < n && is_digit(code[k]))
        ++k;
      at = k;
    }
  }
  return at;
}

double number_value(std::string_view text) { return read_double(text).value_or(NAN); }

// Bytes after which a number of the common form goes on in a longer run (see `number_end`).
constexpr auto kRunContinues = [] {
  std::array<bool, 256> table{};
  for (char c = '0'; c <= '9'; ++c)
    table[static_cast<uint8_t>(c)] = true;
  table['+'] = table['-'] = table['.'] = table['e'] = true;
  return table;
}();

// The common number forms ("12", "-3.25", ".019") read in the same pass that finds their end.
// Returns false when the run has another form (exponent, stray sign or point, too many digits);
// the caller then reads it the general way. `kTerminated`: the code is followed by a readable
// byte that continues no run (see `scan_terminated_words`).
template <bool kTerminated = false>
[[gnu::always_inline]] inline bool fast_number(std::string_view code, size_t at, size_t &end,
                                               double &value) {
  const char *const stop = code.data() + code.size();
  const char *p = read_common_decimal<kTerminated>(code.data() + at, stop, value);
  if (p == nullptr || ((kTerminated || p != stop) && kRunContinues[static_cast<unsigned char>(*p)]))
    return false;
  end = static_cast<size_t>(p - code.data());
  return true;
}

// Whether the text holds `letter` in either case, eight bytes at a time.
bool holds_letter(std::string_view text, char letter) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t wanted = kOnes * static_cast<uint8_t>(letter | 0x20);
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    uint64_t diff = (word | (kOnes * 0x20)) ^ wanted;
    if (((diff - kOnes) & ~diff & (kOnes * 0x80)) != 0)
      return true;
  }
  for (; i < text.size(); ++i)
    if ((text[i] | 0x20) == (letter | 0x20))
      return true;
  return false;
}

// The forms the fast reading leaves, kept out of line so the common path stays small.
[[gnu::noinline]] size_t read_number_generally(std::string_view code, size_t at, double &value) {
  size_t end = number_end(code, at);
  value = number_value(code.substr(at, end - at));
  return end;
}

// Finds the end of the number at `at` and reads it (NaN when it does not read).
template <bool kTerminated = false>
[[gnu::always_inline]] inline size_t read_number(std::string_view code, size_t at, double &value) {
  size_t end;
  if (fast_number<kTerminated>(code, at, end, value))
    return end;
  return read_number_generally(code, at, value);
}

} // namespace

LineParts split_line(std::string_view text, std::string &buffer) {
  while (!text.empty() && text.back() == '\r')
    text.remove_suffix(1);
  size_t n = text.size();
  size_t i = 0;
  while (i < n && !kCodeBreaks[static_cast<unsigned char>(text[i])])
    ++i;
  LineParts parts{text.substr(0, i), {}};
  if (i < n && text[i] == ';') {
    parts.comment = text.substr(i);
  } else if (i < n) {
    // Parenthesised text is dropped (nested), a stray ')' too; a ';' inside starts nothing.
    buffer.assign(parts.code);
    uint64_t depth = 0;
    for (; i < n; ++i) {
      char c = text[i];
      if (depth == 0) {
        if (c == '(')
          depth = 1;
        else if (c == ';') {
          parts.comment = text.substr(i);
          break;
        } else if (c != ')')
          buffer.push_back(c);
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      }
    }
    parts.code = buffer;
  }
  return parts;
}

std::string_view without_checksum(std::string_view code) { return code.substr(0, code.find('*')); }

namespace {

template <bool kTerminated> Words scan_words_in(std::string_view code) {
  Words words;
  size_t n = code.size();
  size_t i = 0;
  while (i < n) {
    uint8_t kind = kWordClass[static_cast<uint8_t>(code[i])];
    if (kind == kNotWord) {
      ++i;
      continue;
    }
    char letter = static_cast<char>(code[i] & ~0x20);
    size_t start = i + 1;
    double v;
    // Parameter words are most words: their common numbers are finite and stored at once.
    if (kind <= kParamCount && fast_number<kTerminated>(code, start, i, v)) {
      words.values[kind - 1] = v;
      words.given = static_cast<uint8_t>(words.given | (1u << (kind - 1)));
      continue;
    }
    if (kind == kOtherWord || (kind == kCommandWord && words.command != 0)) {
      i = number_end(code, start);
      continue;
    }
    i = read_number<kTerminated>(code, start, v);
    if (kind == kCommandWord) {
      words.command = letter;
      words.command_value = v;
    } else if (kind == kFeedWord) {
      // A number that does not read reads as NaN ("nan" is no run of number characters).
      if (!std::isnan(v))
        words.feed = v;
    } else if (kind == kRotaryWord) {
      if (std::isfinite(v))
        words.rotary_given = static_cast<uint8_t>(words.rotary_given | (1u << (letter - 'A')));
    } else if (std::isfinite(v)) {
      int p = kind - 1;
      words.values[p] = v;
      words.given = static_cast<uint8_t>(words.given | (1u << p));
    }
  }
  return words;
}

} // namespace

Words scan_words(std::string_view code) { return scan_words_in<false>(code); }

Words scan_terminated_words(std::string_view code) {
  if (kRunContinues[static_cast<unsigned char>(code.data()[code.size()])])
    return scan_words_in<false>(code);
  return scan_words_in<true>(code);
}

std::optional<double> word_value(std::string_view code, char letter) {
  std::optional<double> found;
  const char upper = static_cast<char>(letter & ~0x20);
  if (!holds_letter(code, upper))
    return found;
  const size_t n = code.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(code[i]);
    if (kWordClass[c] == kNotWord) {
      ++i;
      continue;
    }
    if (static_cast<char>(c & ~0x20) != upper) {
      i = number_end(code, i + 1);
      continue;
    }
    double value;
    i = read_number(code, i + 1, value);
    // NaN is a number that does not read ("nan" is no run of number characters).
    if (!std::isnan(value))
      found = value;
  }
  return found;
}

} // namespace tolm::frontend::gcode
