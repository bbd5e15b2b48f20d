#include "json/writer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <ranges>

#include "util/huge_pages.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tolm::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

#if defined(__linux__)
// Texts from kHugePageBytes on get a mapping of their own, in whole huge pages.

// The mappings of the large texts released last are kept for the next large texts: their pages
// are then not faulted in and cleared again on every call, which for texts of hundreds of MB is
// a large part of the time of writing them. Their pages are given back lazily (MADV_FREE): the
// kernel takes them when memory runs short, and they read as zeros then, which a text never
// reads before writing them. One word holds a kept mapping, so that taking and keeping it are
// each one atomic exchange: its address is page aligned, and its size in huge pages fits below
// the page size. A mapping of a gigabyte or more is given back at once: it is not worth holding
// that much memory for a call that takes seconds anyway.
constexpr uintptr_t kSpareUnitsLimit = 512;
// As many as the large texts that a parallel writer holds at once on a few cores.
std::array<std::atomic<uintptr_t>, 4> g_spares{};

char *spare_begin(uintptr_t spare) {
  return reinterpret_cast<char *>(spare & ~(kSpareUnitsLimit - 1));
}
size_t spare_bytes(uintptr_t spare) { return (spare & (kSpareUnitsLimit - 1)) * kHugePageBytes; }
size_t slot_bytes(const std::atomic<uintptr_t> &slot) {
  return spare_bytes(slot.load(std::memory_order_relaxed));
}

void keep_spare(char *begin, size_t bytes) {
  const size_t units = bytes / kHugePageBytes;
  if (units >= kSpareUnitsLimit) {
    munmap(begin, bytes);
    return;
  }
  madvise(begin, bytes, MADV_FREE);
  // It replaces the smallest kept mapping (none is 0 bytes) when that one is smaller.
  auto smallest = std::ranges::min_element(g_spares, {}, slot_bytes);
  uintptr_t dropped = reinterpret_cast<uintptr_t>(begin) | units;
  if (slot_bytes(*smallest) < bytes)
    dropped = smallest->exchange(dropped);
  if (dropped != 0)
    munmap(spare_begin(dropped), spare_bytes(dropped));
}

// A kept mapping of at least `bytes` (a whole number of huge pages): the smallest that is large
// enough, else the largest grown by remapping; its size is written to `bytes`. MAP_FAILED when
// none is kept.
void *take_spare(size_t &bytes) {
  auto fits_better = [&](size_t a, size_t b) { // whether a kept mapping of a bytes is the better
    if ((a >= bytes) != (b >= bytes))
      return a >= bytes;
    return a >= bytes ? a < b : a > b;
  };
  std::atomic<uintptr_t> *best = nullptr;
  for (std::atomic<uintptr_t> &slot : g_spares)
    if (slot_bytes(slot) != 0 &&
        (best == nullptr || fits_better(slot_bytes(slot), slot_bytes(*best))))
      best = &slot;
  const uintptr_t spare = best ? best->exchange(0) : 0;
  if (spare == 0)
    return MAP_FAILED;
  if (spare_bytes(spare) >= bytes) {
    bytes = spare_bytes(spare);
    return spare_begin(spare);
  }
  void *grown = mremap(spare_begin(spare), spare_bytes(spare), bytes, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED)
    munmap(spare_begin(spare), spare_bytes(spare));
  return grown;
}
#endif

} // namespace

void Text::release() {
#if defined(__linux__)
  if (mapped_) {
    keep_spare(begin_, static_cast<size_t>(limit_ - begin_));
    return;
  }
#endif
  std::free(begin_);
}

void Text::grow(size_t bytes) {
  const size_t used = static_cast<size_t>(cursor_ - begin_);
  const size_t capacity = static_cast<size_t>(limit_ - begin_);
  size_t wanted = std::max({used + bytes, 2 * capacity, size_t{256}});
  char *block = nullptr;
#if defined(__linux__)
  if (wanted >= kHugePageBytes) {
    // A mapping grows by remapping its pages, never by copying them; huge pages cut the faults
    // of first touch, which dominate the cost of a text of hundreds of MB, by a factor of 512.
    wanted = (wanted + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    void *mapped = mapped_ ? mremap(begin_, capacity, wanted, MREMAP_MAYMOVE) : take_spare(wanted);
    if (!mapped_ && mapped == MAP_FAILED)
      mapped = mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
      throw std::bad_alloc();
    madvise(mapped, wanted, MADV_HUGEPAGE);
    block = static_cast<char *>(mapped);
    if (!mapped_) {
      if (used != 0)
        std::memcpy(block, begin_, used);
      std::free(begin_);
      mapped_ = true;
    }
  }
#endif
  if (block == nullptr) {
    block = static_cast<char *>(std::realloc(begin_, wanted));
    if (block == nullptr)
      throw std::bad_alloc();
  }
  begin_ = block;
  cursor_ = block + used;
  limit_ = block + wanted;
}

void append_double(std::string &out, double v) {
  char buffer[32];
  const size_t length = static_cast<size_t>(write_double(buffer, v) - buffer);
  out.append(buffer, length);
}

char *write_double(char *at, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(at, "null", 4);
    return at + 4;
  }
  char *end = std::to_chars(at, at + 24, v).ptr;
  for (char *p = at; p != end; ++p)
    if (*p == '.' || *p == 'e' || *p == 'E')
      return end;
  std::memcpy(end, ".0", 2);
  return end + 2;
}

void Writer::deep_newline_indent(size_t depth, bool comma) {
  const size_t bytes = 2 * depth + 1 + comma;
  char *at = out_.room(bytes);
  if (comma)
    *at++ = ',';
  *at++ = '\n';
  std::memset(at, ' ', 2 * depth);
  out_.commit(at + 2 * depth);
}

void Writer::write_escaped_string(std::string_view text) {
  // Six bytes is the longest escape of one byte (\u00XX).
  char *at = out_.room(2 + 6 * text.size());
  *at++ = '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      *at++ = c;
      continue;
    }
    *at++ = '\\';
    switch (byte) {
    case '"':
      *at++ = '"';
      break;
    case '\\':
      *at++ = '\\';
      break;
    case '\n':
      *at++ = 'n';
      break;
    case '\r':
      *at++ = 'r';
      break;
    case '\t':
      *at++ = 't';
      break;
    case '\b':
      *at++ = 'b';
      break;
    case '\f':
      *at++ = 'f';
      break;
    default:
      std::memcpy(at, "u00", 3);
      at[3] = kHex[byte >> 4];
      at[4] = kHex[byte & 15];
      at += 5;
    }
  }
  *at++ = '"';
  out_.commit(at);
}

bool Writer::prepare_object_runs(std::span<const std::string_view> names) {
  ObjectRuns &runs = object_runs_;
  // The runs made last are kept: a program's polylines all sit at one depth.
  if (runs.depth == depth_ && !names.empty() && std::ranges::equal(runs.names, names))
    return true;
  if (names.empty() || !std::ranges::all_of(names, plain))
    return false;
  // The objects open at the array's depth; their members sit one level deeper.
  auto newline = [](std::string &text, size_t depth) {
    text += '\n';
    text.append(2 * depth, ' ');
  };
  auto opening = [&](size_t member) {
    std::string text;
    newline(text, depth_ + 1);
    text += '"';
    text += names[member];
    text += "\": ";
    return text;
  };
  auto stored = [](std::string text) {
    Run run{std::move(text), 0};
    run.size = run.padded.size();
    run.padded.append(kChunk, ' ');
    return run;
  };
  std::string closing;
  newline(closing, depth_);
  closing += '}';
  std::string first;
  newline(first, depth_);
  first += '{';
  first += opening(0);
  runs.first = stored(first);
  runs.between = stored(closing + ',' + first);
  runs.last = stored(closing);
  runs.members.clear();
  for (size_t m = 1; m < names.size(); ++m)
    runs.members.push_back(stored(',' + opening(m)));
  runs.names.assign(names.begin(), names.end());
  runs.depth = depth_;
  return true;
}

void Writer::value(double v) {
  separate();
  char *at = out_.room(32);
  out_.commit(write_double(at, v));
}

void Writer::value(bool v) {
  separate();
  if (v)
    append("true", 4);
  else
    append("false", 5);
}

void Writer::null() {
  separate();
  append("null", 4);
}

} // namespace tolm::json
