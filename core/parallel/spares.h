// Objects handed from one task of a batch to the next (buffers, lookup tables), so that tasks
// reuse their storage rather than fault in fresh pages or build the same tables again.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace tolm::parallel {

/// Spare objects shared by the tasks of a batch, any of which may take or give one at a time.
template <class T> class Spares {
public:
  /// A spare, or a value-initialised T (an empty vector, a null pointer) when there is none.
  T take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty())
      return T{};
    T out = std::move(spare_.back());
    spare_.pop_back();
    return out;
  }
  /// Hands `spare` back, in the state its next taker needs it in.
  void give(T &&spare) {
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(spare));
  }

private:
  std::mutex mutex_;
  std::vector<T> spare_;
};

} // namespace tolm::parallel
