#include "frontend/gcode/chunks.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "frontend/gcode/dialects.h"
#include "frontend/gcode/machine.h"
#include "parallel/pool.h"

namespace tolm::frontend::gcode {
namespace {

// Below this a text is read in one piece. Two chunks of a 1.1 MB text cost about 8% more work
// than one (the guesses, the pool's hand-over), small beside halving the time on two cores; much
// smaller texts gain too little over the hand-over's fixed cost.
constexpr size_t kParallelMinBytes = 1 << 20;
// Chunks per thread: small enough that the threads finish together and a chunk read again costs
// little, large enough that guessing its entry state is a small part of reading it.
constexpr size_t kChunksPerThread = 4;
constexpr size_t kMinChunkBytes = 1 << 20;
// From this many bytes per thread on, chunks shrink toward the text's end: each takes this
// fraction of what is left per thread, down to kMinChunkBytes. Equal chunks leave one thread
// idle while the other reads the last one (about a tenth of the time at 50 MB on two cores, as
// chunks of equal size read at speeds up to a quarter apart); small last chunks even that out.
constexpr size_t kShrinkingMinBytesPerThread = kChunksPerThread * kMinChunkBytes;
constexpr size_t kShareOfWhatIsLeft = 2;

/// The first line start at or after `offset`.
size_t line_start_after(std::string_view text, size_t offset) {
  if (offset == 0 || offset >= text.size())
    return std::min(offset, text.size());
  const void *newline = std::memchr(text.data() + offset - 1, '\n', text.size() - offset + 1);
  return newline ? static_cast<size_t>(static_cast<const char *>(newline) - text.data()) + 1
                 : text.size();
}

/// The last line start at or before `offset`.
size_t line_start_before(std::string_view text, size_t offset) {
  if (offset == 0)
    return 0;
  const void *newline = memrchr(text.data(), '\n', offset);
  return newline ? static_cast<size_t>(static_cast<const char *>(newline) - text.data()) + 1 : 0;
}

/// Chunk bounds: 0, the plan's starts moved to line starts, the text's end; no empty chunk.
std::vector<size_t> chunk_bounds(std::string_view text, const ChunkPlan &plan) {
  std::vector<size_t> bounds{0};
  std::vector<size_t> starts = plan.starts;
  std::ranges::sort(starts);
  for (size_t start : starts) {
    size_t at = line_start_after(text, start);
    if (at > bounds.back() && at < text.size())
      bounds.push_back(at);
  }
  bounds.push_back(text.size());
  return bounds;
}

std::unique_ptr<Machine> read_chunk(LayerCut cut, const ModalState &entry, std::string_view chunk,
                                    bool last) {
  auto machine = std::make_unique<Machine>(cut);
  machine->enter(entry);
  machine->read(chunk, last);
  machine->finish_stretch();
  return machine;
}

} // namespace

bool has_layer_marker(std::string_view text) {
  std::string buffer;
  const char *begin = text.data();
  const char *end = begin + text.size();
  // Only lines with a ';' can hold a comment.
  for (const char *p = begin; p < end;) {
    const char *semicolon = static_cast<const char *>(std::memchr(p, ';', end - p));
    if (semicolon == nullptr)
      return false;
    const char *newline_before =
        static_cast<const char *>(memrchr(p, '\n', static_cast<size_t>(semicolon - p)));
    const char *line_start = newline_before ? newline_before + 1 : p;
    const char *newline = static_cast<const char *>(std::memchr(semicolon, '\n', end - semicolon));
    const char *line_end = newline ? newline : end;
    LineParts parts = split_line(std::string_view(line_start, line_end - line_start), buffer);
    if (!parts.comment.empty() && layer_marker(parts.comment))
      return true;
    p = line_end + 1;
  }
  return false;
}

ChunkPlan chunk_plan(std::string_view text, size_t count) {
  ChunkPlan plan;
  count = std::max<size_t>(count, 1);
  for (size_t k = 1; k < count; ++k)
    plan.starts.push_back(text.size() / count * k);
  plan.warmup_bytes = std::min(plan.warmup_bytes, text.size() / count / 16);
  plan.head_bytes = std::min(plan.head_bytes, text.size() / count / 16);
  return plan;
}

ChunkPlan default_chunk_plan(std::string_view text) {
  size_t threads = parallel::concurrency();
  if (threads <= 1 || text.size() < kParallelMinBytes)
    return {};
  if (text.size() < threads * kShrinkingMinBytesPerThread)
    return chunk_plan(
        text, std::clamp<size_t>(text.size() / kMinChunkBytes, 2, threads * kChunksPerThread));
  ChunkPlan plan;
  for (size_t start = 0;;) {
    const size_t left = text.size() - start;
    const size_t piece = std::max(left / (kShareOfWhatIsLeft * threads), kMinChunkBytes);
    if (piece >= left)
      return plan;
    start += piece;
    plan.starts.push_back(start);
  }
}

ChunkedParse parse_in_chunks(std::string_view text, const ParseOptions &options,
                             const ChunkPlan &plan) {
  const std::vector<size_t> bounds = chunk_bounds(text, plan);
  const size_t count = bounds.size() - 1;
  auto chunk = [&](size_t k) { return text.substr(bounds[k], bounds[k + 1] - bounds[k]); };

  LayerCut cut = options.layer_cut;
  if (cut == LayerCut::Auto) {
    // Markers cut the layers as soon as a text has one, wherever it is.
    std::vector<char> marked =
        parallel::map(count, [&](size_t k) -> char { return has_layer_marker(chunk(k)); });
    cut = std::ranges::find(marked, 1) != marked.end() ? LayerCut::Markers : LayerCut::Z;
  }

  // The modes that start code sets once (units, E mode, filament) are where every guess starts.
  ModalState head;
  if (count > 1 && plan.head_bytes > 0) {
    size_t head_end = line_start_after(text, plan.head_bytes);
    head = read_chunk(cut, head, text.substr(0, head_end), false)->exit_from(head);
  }

  std::vector<std::unique_ptr<Machine>> stretches =
      parallel::map(count, [&](size_t k) -> std::unique_ptr<Machine> {
        if (k == 0)
          return read_chunk(cut, ModalState{}, chunk(0), count == 1);
        auto machine = std::make_unique<Machine>(cut);
        machine->enter(head);
        size_t warmup = line_start_before(text, bounds[k] - std::min(plan.warmup_bytes, bounds[k]));
        machine->read(text.substr(warmup, bounds[k] - warmup), false);
        machine->begin_stretch();
        machine->read(chunk(k), k + 1 == count);
        machine->finish_stretch();
        return machine;
      });

  ChunkedParse result;
  result.chunks = count;
  PlanBuilder builder;
  ModalState entry;
  for (size_t k = 0; k < count; ++k) {
    if (!stretches[k]->guess_holds(entry)) {
      stretches[k] = read_chunk(cut, entry, chunk(k), k + 1 == count);
      ++result.reread_chunks;
    }
    entry = stretches[k]->exit_from(entry);
    builder.append(*stretches[k]);
    stretches[k].reset();
  }
  result.report = builder.finish(cut, entry);
  return result;
}

} // namespace tolm::frontend::gcode
