#pragma once
// Streams blocks through three stages over a small ring of reusable buffers,
// so that reading, transforming and writing overlap:
//   fill(buffer)        -> bytes placed (0: no more blocks), on a reader thread;
//   work(buffer, len)   -> bytes to write, in place, on the calling thread;
//   drain(bytes)        -> success, on a writer thread.
// Blocks pass the stages in order, and the outcome is that of the plain loop
// "fill, work, drain; fill, work, drain; ...": when a stage fails on a block,
// the stages that the loop would have run before it still run, nothing that
// it would have run after starts, and the error of the earliest failure in
// that order is returned. Every buffer is zeroed when the run ends.
//
// With parallel false (short streams) the same stages run as that plain loop
// on the calling thread, with one buffer.
//
// Stage functions must not throw; an exception that escapes one anyway ends
// the run as that stage's failure with the text "internal error: <what>".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/io_error.hpp"
#include "base/secret_bytes.hpp"

namespace qs {

// Enough buffers in flight to ride out a stall of the disk or a stage.
inline constexpr std::size_t kPipelineSlots = 8;

namespace detail {

template <class E>
E pipeline_internal_error(std::string what) {
  if constexpr (std::is_same_v<E, IoError>)
    return IoError::other("internal error: " + what);
  else
    return E("internal error: " + what);
}

template <class E, class F>
auto guarded_call(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(pipeline_internal_error<E>(e.what()));
  } catch (...) {
    return std::unexpected(pipeline_internal_error<E>("unknown exception"));
  }
}

// The progress shared by the three stages. Counters only grow. A stage that
// waits for another spins briefly, then yields its processor for up to a
// millisecond (a block takes far less), and only then sleeps on `changed`,
// which every step of every stage bumps; a sleeping stage is woken at once,
// and no wake-up is paid for while nobody sleeps.
class PipelineProgress {
 public:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};

  std::atomic<std::uint64_t> filled{0}, worked{0}, drained{0};
  std::atomic<std::uint64_t> end{kNone};     // number of blocks, once fill reports it
  std::atomic<std::uint64_t> failed{kNone};  // earliest failure as block * 3 + stage

  static std::uint64_t position(std::uint64_t block, int stage) { return block * 3 + static_cast<std::uint64_t>(stage); }
  // True when the plain loop would never reach (block, stage).
  bool past_failure(std::uint64_t block, int stage) const {
    return position(block, stage) > failed.load(std::memory_order_acquire);
  }
  // Keeps the earlier of two failures; true when this one is now the earliest.
  bool record_failure(std::uint64_t block, int stage) {
    const std::uint64_t pos = position(block, stage);
    std::uint64_t cur = failed.load(std::memory_order_acquire);
    while (pos < cur)
      if (failed.compare_exchange_weak(cur, pos, std::memory_order_acq_rel)) return true;
    return false;
  }
  void publish(std::atomic<std::uint64_t>& counter, std::uint64_t value) {
    counter.store(value, std::memory_order_release);
    bump();
  }
  void bump() {
    changed_.fetch_add(1);
    if (sleepers_.load() > 0) changed_.notify_all();
  }
  template <class Pred>
  void wait_until(Pred&& ready) {
    constexpr int kSpins = 2000;
    constexpr auto kYieldFor = std::chrono::milliseconds(1);
    for (;;) {
      const std::uint32_t seen = changed_.load();
      if (ready()) return;
      for (int i = 0; i < kSpins; ++i) {
        cpu_relax();
        if (ready()) return;
      }
      for (const auto until = std::chrono::steady_clock::now() + kYieldFor; std::chrono::steady_clock::now() < until;) {
        std::this_thread::yield();
        if (ready()) return;
      }
      // Announced before the value is compared again, so that a bump either
      // sees this sleeper or changes the value that the wait compares.
      sleepers_.fetch_add(1);
      changed_.wait(seen);
      sleepers_.fetch_sub(1);
    }
  }

 private:
  static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }
  std::atomic<std::uint32_t> changed_{0};
  std::atomic<int> sleepers_{0};
};

}  // namespace detail

template <class E, class Fill, class Work, class Drain>
std::expected<void, E> run_block_pipeline(std::size_t capacity, bool parallel, Fill&& fill, Work&& work,
                                          Drain&& drain) {
  using Result = std::expected<void, E>;
  if (!parallel) {
    SecretBytes buf(capacity);
    for (;;) {
      auto len = detail::guarded_call<E>([&] { return fill(buf.span()); });
      if (!len) return std::unexpected(std::move(len.error()));
      if (*len == 0) return {};
      auto out = detail::guarded_call<E>([&] { return work(buf.span(), *len); });
      if (!out) return std::unexpected(std::move(out.error()));
      auto ok = detail::guarded_call<E>([&] { return drain(std::span<const std::uint8_t>(buf.data(), *out)); });
      if (!ok) return ok;
    }
  }

  enum Stage : int { kFill = 0, kWork = 1, kDrain = 2 };
  struct Slot {
    SecretBytes buf;
    std::size_t len = 0;
  };
  std::vector<Slot> slots(kPipelineSlots);
  for (auto& s : slots) s.buf = SecretBytes(capacity);
  detail::PipelineProgress p;
  std::mutex error_lock;
  std::optional<E> error;
  auto record = [&](std::uint64_t block, int stage, E e) {
    {
      std::lock_guard lock(error_lock);
      if (p.record_failure(block, stage)) error = std::move(e);
    }
    p.bump();
  };
  auto ended_at = [&](std::uint64_t block) { return p.end.load(std::memory_order_acquire) <= block; };

  // A thread that cannot be started fails the run before any block moves;
  // a reader already started sees that failure and ends.
  auto spawn = [&](auto&& body) -> std::optional<std::thread> {
    try {
      return std::thread(std::forward<decltype(body)>(body));
    } catch (const std::exception& e) {
      record(0, kFill, detail::pipeline_internal_error<E>(std::string("failed to spawn thread: ") + e.what()));
      return std::nullopt;
    }
  };

  std::optional<std::thread> reader = spawn([&] {
    for (std::uint64_t b = 0;; ++b) {
      p.wait_until([&] { return b - p.drained.load(std::memory_order_acquire) < kPipelineSlots || p.past_failure(b, kFill); });
      if (p.past_failure(b, kFill)) return;
      Slot& s = slots[b % kPipelineSlots];
      auto len = detail::guarded_call<E>([&] { return fill(s.buf.span()); });
      if (!len) return record(b, kFill, std::move(len.error()));
      if (*len == 0) return p.publish(p.end, b);
      s.len = *len;
      p.publish(p.filled, b + 1);
    }
  });

  if (!reader) return std::unexpected(std::move(*error));
  std::optional<std::thread> writer = spawn([&] {
    for (std::uint64_t b = 0;; ++b) {
      p.wait_until([&] { return p.worked.load(std::memory_order_acquire) > b || ended_at(b) || p.past_failure(b, kDrain); });
      if (p.worked.load(std::memory_order_acquire) <= b || p.past_failure(b, kDrain)) return;
      Slot& s = slots[b % kPipelineSlots];
      auto ok = detail::guarded_call<E>([&] { return drain(std::span<const std::uint8_t>(s.buf.data(), s.len)); });
      if (!ok) return record(b, kDrain, std::move(ok.error()));
      p.publish(p.drained, b + 1);
    }
  });

  if (!writer) {
    reader->join();
    return std::unexpected(std::move(*error));
  }

  for (std::uint64_t b = 0;; ++b) {
    p.wait_until([&] { return p.filled.load(std::memory_order_acquire) > b || ended_at(b) || p.past_failure(b, kWork); });
    if (p.filled.load(std::memory_order_acquire) <= b || p.past_failure(b, kWork)) break;
    Slot& s = slots[b % kPipelineSlots];
    auto out = detail::guarded_call<E>([&] { return work(s.buf.span(), s.len); });
    if (!out) {
      record(b, kWork, std::move(out.error()));
      break;
    }
    s.len = *out;
    p.publish(p.worked, b + 1);
  }
  reader->join();
  writer->join();
  if (error) return std::unexpected(std::move(*error));
  return Result{};
}

}  // namespace qs
