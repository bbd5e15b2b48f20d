// Reading a large G-code text on the work pool: the text is cut at line starts into chunks that
// are read side by side, each from an entry state guessed from the text just before it, and then
// joined in order. A chunk whose guess differs from its true entry state in a field it used is
// read again from the true state, so the result is always that of one reading of the whole text.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "frontend/gcode/parser.h"

namespace tolm::frontend::gcode {

/// Where a text is cut and how each chunk's entry state is guessed.
struct ChunkPlan {
  /// Offsets of the chunk starts after the first, ascending; each is moved on to a line start.
  std::vector<size_t> starts;
  /// Bytes before a chunk read to guess its entry state (from the state after the text's head).
  size_t warmup_bytes = 64 * 1024;
  /// Bytes at the text's start read for the modes set once (units, E mode...) that guesses start
  /// from; 0 starts them from the initial state.
  size_t head_bytes = 64 * 1024;
};

/// A chunked reading and what it cost.
struct ChunkedParse {
  ParseReport report;
  size_t chunks = 0;
  /// Chunks whose guessed entry state did not hold, read again from the true one.
  size_t reread_chunks = 0;
};

/// Reads `text` cut as `plan` says, on the work pool; the report equals `parse(text, options)`.
ChunkedParse parse_in_chunks(std::string_view text, const ParseOptions &options,
                             const ChunkPlan &plan);

/// `count` chunks of about equal size, each guess reading at most a sixteenth of a chunk.
ChunkPlan chunk_plan(std::string_view text, size_t count);

/// The plan `parse` uses for a text on this machine: no starts (one chunk) for small texts,
/// chunks that shrink toward the end for large ones.
ChunkPlan default_chunk_plan(std::string_view text);

/// Whether some line of `text` has a layer marker comment.
bool has_layer_marker(std::string_view text);

} // namespace tolm::frontend::gcode
