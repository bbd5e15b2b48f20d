// FNV-1a with a 64-bit state, fed whole 64-bit words rather than bytes: a cheap hash of integer
// sequences (cells, points).
#pragma once

#include <cstdint>

namespace tolm::hash {

/// The published 64-bit FNV offset basis.
inline constexpr uint64_t kFnv64Offset = 0xcbf29ce484222325ULL;
/// The published 64-bit FNV prime.
inline constexpr uint64_t kFnv64Prime = 0x100000001b3ULL;

/// The state after `word`, as its 64-bit two's-complement value: XOR, then multiply by the prime.
constexpr uint64_t fnv64_word(uint64_t state, int64_t word) {
  return (state ^ static_cast<uint64_t>(word)) * kFnv64Prime;
}

} // namespace tolm::hash
