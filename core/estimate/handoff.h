// Handing a stream of work from the thread that produces it to a thread that consumes it, in
// chunks and in order: the estimator reads G-code on the calling thread while a second thread
// plans and times the moves read so far. Without that thread the chunks are consumed at once on
// the calling thread, in the same order, so the results are the same either way.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace tolm::estimate {

/// Chunks filled by the caller (`chunk()`, then `submit()`) and passed in order to
/// `consume(Chunk &)`, on a thread of its own when `threaded`. A consumed chunk is cleared
/// (`Chunk::clear()`) and filled again. An exception thrown by `consume` is rethrown by the next
/// `submit` or by `close`; a Handoff destroyed before `close` (the caller unwinding) abandons
/// the chunks not consumed yet.
template <typename Chunk, typename Consume> class Handoff {
public:
  Handoff(Consume &consume, bool threaded) : consume_(consume) {
    if (!threaded)
      return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
      // No thread to be had (a process limit): the chunks are consumed on the calling thread.
    }
  }
  ~Handoff() {
    if (thread_.joinable()) {
      {
        const std::lock_guard lock(mutex_);
        abandoned_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
  }
  Handoff(const Handoff &) = delete;
  Handoff &operator=(const Handoff &) = delete;

  /// The chunk being filled.
  Chunk &chunk() { return slots_[submitted_ % kSlots]; }

  /// Hands the chunk over; returns when the next one may be filled.
  void submit() {
    if (!thread_.joinable()) {
      consume_(slots_[0]);
      slots_[0].clear();
      return;
    }
    {
      std::unique_lock lock(mutex_);
      ++submitted_;
      if (consumer_waiting_)
        changed_.notify_all();
      // A full queue is left to drain to half before filling goes on: the threads wake each
      // other a few times per queue, not once per chunk.
      if (submitted_ - consumed_ >= kSlots) {
        producer_waiting_ = true;
        changed_.wait(lock, [this] { return submitted_ - consumed_ <= kSlots / 2 || error_; });
        producer_waiting_ = false;
      }
      if (error_)
        std::rethrow_exception(error_);
    }
    chunk().clear();
  }

  /// Hands the chunk over and returns once every chunk is consumed.
  void close() {
    if (!thread_.joinable()) {
      submit();
      return;
    }
    {
      const std::lock_guard lock(mutex_);
      ++submitted_;
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (error_)
      std::rethrow_exception(error_);
  }

private:
  // Chunks in the queue at most, the one being filled included.
  static constexpr size_t kSlots = 8;

  void run() {
    try {
      while (true) {
        Chunk *next;
        {
          std::unique_lock lock(mutex_);
          consumer_waiting_ = true;
          changed_.wait(lock, [this] { return consumed_ < submitted_ || closing_ || abandoned_; });
          consumer_waiting_ = false;
          if (abandoned_ || consumed_ == submitted_)
            return;
          next = &slots_[consumed_ % kSlots];
        }
        consume_(*next);
        {
          const std::lock_guard lock(mutex_);
          ++consumed_;
          if (producer_waiting_ && submitted_ - consumed_ <= kSlots / 2)
            changed_.notify_all();
        }
      }
    } catch (...) {
      const std::lock_guard lock(mutex_);
      error_ = std::current_exception();
      changed_.notify_all();
    }
  }

  Consume &consume_;
  std::array<Chunk, kSlots> slots_;
  // Chunks handed over and chunks consumed, guarded by `mutex_` while the thread runs.
  size_t submitted_ = 0;
  size_t consumed_ = 0;
  bool closing_ = false;
  bool abandoned_ = false;
  bool producer_waiting_ = false;
  bool consumer_waiting_ = false;
  std::exception_ptr error_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

} // namespace tolm::estimate
