#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

// Independent pieces of work on worker threads, their results handed on in
// the order of the pieces, as if they had run one after another: the same
// results in the same order, and the same first failure.
namespace kestrun {

// What work running at once may use.
struct RunLimits {
  // Threads that run work at the same time; with one, every piece runs in
  // order on the calling thread and nothing else is started.
  std::size_t workers = 1;
  // What the estimates of the pieces running at once may add up to. One piece
  // always runs, whatever its estimate, as it would alone.
  std::uint64_t memory_bytes = std::numeric_limits<std::uint64_t>::max();
};

// The CPUs this process may run on (its affinity mask); at least 1.
std::size_t usable_cpu_count();

// Runs `work(i)` for every i below `count` and hands each result to
// `take(i, result)` on the calling thread in the order of i, each as soon as
// it and every one before it are done. The first failure ends the run: after
// `take` has been handed an error, or has returned false, nothing more is
// taken, and `run_in_order` returns once the work still running has ended.
//
// Work starts in `start_order` (every index below `count` once), on up to
// `limits.workers` threads, while the `costs[i]` of the pieces running at once
// stays within `limits.memory_bytes`. A piece that fails is final for every
// piece after it in the order of i: none of those starts any more, while
// those before it still run, as one of them may fail first.
//
// A piece that throws std::bad_alloc beside others is run again alone,
// before anything new starts; an exception of a piece that runs alone, or of
// any other kind, is thrown from here at its place in the order, after the
// work still running has ended. Exceptions of `take` leave the same way.
template <typename T, typename E>
void run_in_order(std::size_t count, std::span<const std::size_t> start_order,
                  std::span<const std::uint64_t> costs,
                  const std::function<std::expected<T, E>(std::size_t)>& work,
                  const std::function<bool(std::size_t, std::expected<T, E>&&)>& take,
                  const RunLimits& limits);

namespace ordered_runs_detail {

template <typename T, typename E>
class Pool {
 public:
  using Result = std::expected<T, E>;

  Pool(std::size_t count, std::span<const std::size_t> start_order,
       std::span<const std::uint64_t> costs, const std::function<Result(std::size_t)>& work,
       const RunLimits& limits)
      : start_order_(start_order),
        costs_(costs),
        work_(work),
        limits_(limits),
        outcomes_(count),
        final_(count) {}

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Ends the work as soon as what runs has ended, however the caller leaves.
  ~Pool() {
    stop();
    for (auto& thread : threads_) thread.join();
  }

  // Starts up to `threads` workers; false when not one could be started.
  bool start(std::size_t threads) {
    try {
      while (threads_.size() < threads) threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the ones there serve all the work.
    } catch (const std::bad_alloc&) {
    }
    return !threads_.empty();
  }

  // The outcome of piece `i`, once it is there.
  std::variant<Result, std::exception_ptr> wait_for(std::size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return outcomes_[i].has_value(); });
    auto outcome = std::move(*outcomes_[i]);
    outcomes_[i].reset();
    return outcome;
  }

  // Nothing new starts.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }

 private:
  // A piece chosen to start next, and whether it must run alone.
  struct Next {
    std::size_t index;
    bool alone;
  };

  // Under the lock: skips what will never be needed, and says what may
  // start now, if anything.
  std::optional<Next> admissible() {
    if (stopped_ || running_alone_) return std::nullopt;
    std::erase_if(again_, [&](std::size_t index) { return index > final_; });
    if (!again_.empty()) {
      if (running_ > 0) return std::nullopt;
      return Next{again_.front(), true};
    }
    while (next_ < start_order_.size() && start_order_[next_] > final_) ++next_;
    if (next_ == start_order_.size()) return std::nullopt;
    const std::size_t index = start_order_[next_];
    if (running_ > 0 && (running_cost_ > limits_.memory_bytes ||
                         costs_[index] > limits_.memory_bytes - running_cost_)) {
      return std::nullopt;
    }
    return Next{index, false};
  }

  // No piece can start now or ever again.
  bool finished() const {
    return stopped_ || (running_ == 0 && again_.empty() && next_ == start_order_.size());
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      std::optional<Next> next;
      changed_.wait(lock, [&] {
        next = admissible();
        return next.has_value() || finished();
      });
      if (!next) return;
      if (next->alone) {
        again_.erase(again_.begin());
        running_alone_ = true;
      } else {
        ++next_;
      }
      const std::uint64_t cost = next->alone ? 0 : costs_[next->index];
      ++running_;
      running_cost_ += cost;
      lock.unlock();

      std::optional<std::variant<Result, std::exception_ptr>> outcome;
      bool out_of_memory = false;
      try {
        outcome.emplace(work_(next->index));
      } catch (const std::bad_alloc&) {
        out_of_memory = true;
        outcome.emplace(std::current_exception());
      } catch (...) {
        outcome.emplace(std::current_exception());
      }

      lock.lock();
      --running_;
      running_cost_ -= cost;
      if (next->alone) running_alone_ = false;
      if (out_of_memory && !next->alone) {
        // Others may have taken the memory it needed: alone, it has what
        // it would have had if everything ran in turn.
        again_.push_back(next->index);
      } else {
        const bool failed = outcome->index() == 1 || !std::get<0>(*outcome).has_value();
        if (failed && next->index < final_) final_ = next->index;
        outcomes_[next->index] = std::move(outcome);
      }
      changed_.notify_all();
    }
  }

  std::span<const std::size_t> start_order_;
  std::span<const std::uint64_t> costs_;
  const std::function<Result(std::size_t)>& work_;
  const RunLimits limits_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<std::variant<Result, std::exception_ptr>>> outcomes_;
  // Pieces to run again alone, before anything new.
  std::vector<std::size_t> again_;
  // The position in `start_order_` of the next piece to start.
  std::size_t next_ = 0;
  // The first piece known to fail (the count while none has): nothing after
  // it starts.
  std::size_t final_;
  std::size_t running_ = 0;
  std::uint64_t running_cost_ = 0;
  bool running_alone_ = false;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ordered_runs_detail

template <typename T, typename E>
void run_in_order(std::size_t count, std::span<const std::size_t> start_order,
                  std::span<const std::uint64_t> costs,
                  const std::function<std::expected<T, E>(std::size_t)>& work,
                  const std::function<bool(std::size_t, std::expected<T, E>&&)>& take,
                  const RunLimits& limits) {
  // Hands on one result; false when nothing more is to be taken.
  const auto hand_on = [&](std::size_t i, std::expected<T, E>&& result) {
    const bool failed = !result.has_value();
    return take(i, std::move(result)) && !failed;
  };
  const auto in_turn = [&] {
    for (std::size_t i = 0; i < count && hand_on(i, work(i)); ++i) {
    }
  };
  const std::size_t threads = std::min(limits.workers, count);
  if (threads <= 1) return in_turn();

  ordered_runs_detail::Pool<T, E> pool(count, start_order, costs, work, limits);
  if (!pool.start(threads)) return in_turn();
  for (std::size_t i = 0; i < count; ++i) {
    auto outcome = pool.wait_for(i);
    if (outcome.index() == 1) {
      pool.stop();
      std::rethrow_exception(std::get<1>(outcome));
    }
    if (!hand_on(i, std::move(std::get<0>(outcome)))) return;
  }
}

}  // namespace kestrun
