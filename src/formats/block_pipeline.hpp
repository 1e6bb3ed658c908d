#pragma once
// Streams blocks through the stages of a loop over a small ring of reusable
// buffers, so that reading, transforming and writing overlap:
//   fill(buffer)              -> bytes placed (0: no more blocks), on a reader thread;
//   work(block, buffer, len)  -> bytes to write, in place, on the work threads;
//   drain(bytes)              -> success, on a writer thread;
//   tap(bytes)                -> success (optional), beside drain on a thread of
//                                its own: an authenticator of what is written.
// fill, drain and tap see the blocks in order. With one work thread (the
// calling thread) work sees them in order too; with several, each block goes
// to whichever work thread is free, so that form is for blocks that depend
// only on their index (AEAD chunks). `block.index` counts the blocks from 0;
// `block.worker` (0 .. workers - 1) names the work thread, for state of its own.
//
// The outcome is that of the plain loop "fill, work, drain, tap; fill, ...":
// when a stage fails on a block, the stages that the loop would have run
// before it still run, none that it would have run after starts once the
// failure is known, and the error of the earliest failure in that order is
// returned. At most kPipelineSlots blocks are in flight; every buffer is
// zeroed when the run ends. A stage that waits for another blocks on a
// condition variable, so an idle stage uses no processor.
//
// With workers 0 (a stream of one block, a thread that may use one processor
// only: see pipeline_workers) the same stages run as that plain loop on the
// calling thread, with one buffer.
//
// Stage functions must not throw; an exception that escapes one anyway ends
// the run as that stage's failure with the text "internal error: <what>".

#include <algorithm>
#include <condition_variable>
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
#include "formats/format_texts.hpp"

namespace qs {

// Enough buffers in flight to ride out a stall of the disk or a stage, and
// to keep every work thread busy.
inline constexpr std::size_t kPipelineSlots = 8;
inline constexpr std::size_t kMaxPipelineWorkers = 4;
static_assert(kPipelineSlots >= 2 * kMaxPipelineWorkers);

struct PipelineBlock {
  std::uint64_t index = 0;
  std::size_t worker = 0;
};

// The work threads for a stream of `blocks` blocks, on the processors that
// the calling thread may run on: 0 (the plain loop) for at most one block or
// one processor; otherwise 1, or, for blocks that depend only on their index,
// one per processor up to kMaxPipelineWorkers and the number of blocks.
std::size_t pipeline_workers(std::uint64_t blocks, bool independent_blocks);

namespace detail {

template <class E>
E pipeline_internal_error(std::string what) {
  if constexpr (std::is_same_v<E, IoError>)
    return IoError::other(step_text(kInternalError, what));
  else
    return E(step_text(kInternalError, what));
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

struct NoTap {};

enum PipelineStage : int { kFill = 0, kWork = 1, kDrain = 2, kTap = 3 };

// Where (block, stage) stands in the plain loop.
inline std::uint64_t loop_position(std::uint64_t block, PipelineStage stage) {
  return block * 4 + static_cast<std::uint64_t>(stage);
}

template <class E, class Fill, class Work, class Drain, class Tap>
std::expected<void, E> run_plain_loop(std::size_t capacity, Fill& fill, Work& work, Drain& drain, Tap& tap) {
  SecretBytes buf(capacity);
  for (std::uint64_t b = 0;; ++b) {
    auto len = guarded_call<E>([&] { return fill(buf.span()); });
    if (!len) return std::unexpected(std::move(len.error()));
    if (*len == 0) return {};
    auto out = guarded_call<E>([&] { return work(PipelineBlock{b, 0}, buf.span(), *len); });
    if (!out) return std::unexpected(std::move(out.error()));
    const std::span<const std::uint8_t> bytes(buf.data(), *out);
    if (auto ok = guarded_call<E>([&] { return drain(bytes); }); !ok) return ok;
    if constexpr (!std::is_same_v<Tap, NoTap>)
      if (auto ok = guarded_call<E>([&] { return tap(bytes); }); !ok) return ok;
  }
}

inline constexpr std::uint64_t kNone = ~std::uint64_t{0};

struct PipelineSlot {
  SecretBytes buf;
  std::size_t len = 0;
  std::uint64_t worked = kNone;  // the block whose work is done in this slot
};

template <class E, class Fill, class Work, class Drain, class Tap>
std::expected<void, E> run_threads(std::size_t capacity, std::size_t workers, Fill& fill, Work& work, Drain& drain,
                                   Tap& tap) {
  constexpr bool kTapping = !std::is_same_v<Tap, NoTap>;
  using Slot = PipelineSlot;
  std::vector<Slot> slots(kPipelineSlots);
  for (auto& s : slots) s.buf = SecretBytes(capacity);
  auto slot = [&](std::uint64_t b) -> Slot& { return slots[b % kPipelineSlots]; };

  // Everything below is guarded by `lock`; the buffers pass from stage to
  // stage through it.
  std::mutex lock;
  std::condition_variable room, filled_cv, worked_cv;
  std::uint64_t filled = 0, claimed = 0, drained = 0, tapped = 0;
  std::uint64_t end = kNone;     // the number of blocks, once fill reports it
  std::uint64_t failed = kNone;  // loop position of the earliest failure
  std::optional<E> error;

  auto released = [&] { return kTapping ? std::min(drained, tapped) : drained; };
  auto stopped = [&](std::uint64_t b, PipelineStage stage) { return loop_position(b, stage) > failed; };
  auto wake_all = [&] {
    room.notify_all();
    filled_cv.notify_all();
    worked_cv.notify_all();
  };
  auto record = [&](std::uint64_t b, PipelineStage stage, E e) {
    if (loop_position(b, stage) < failed) {
      failed = loop_position(b, stage);
      error = std::move(e);
    }
    wake_all();
  };

  auto reader = [&] {
    for (std::uint64_t b = 0;; ++b) {
      std::unique_lock held(lock);
      room.wait(held, [&] { return stopped(b, kFill) || b - released() < kPipelineSlots; });
      if (stopped(b, kFill)) return;
      held.unlock();
      Slot& s = slot(b);
      auto len = guarded_call<E>([&] { return fill(s.buf.span()); });
      held.lock();
      if (!len) return record(b, kFill, std::move(len.error()));
      if (*len == 0) {
        end = b;
        return wake_all();
      }
      s.len = *len;
      filled = b + 1;
      filled_cv.notify_one();
    }
  };

  auto worker = [&](std::size_t w) {
    for (;;) {
      std::unique_lock held(lock);
      filled_cv.wait(held, [&] { return claimed < filled || end <= claimed || stopped(claimed, kWork); });
      if (claimed >= filled || stopped(claimed, kWork)) return;
      const std::uint64_t b = claimed++;
      held.unlock();
      Slot& s = slot(b);
      auto out = guarded_call<E>([&] { return work(PipelineBlock{b, w}, s.buf.span(), s.len); });
      held.lock();
      if (!out) return record(b, kWork, std::move(out.error()));
      s.len = *out;
      s.worked = b;
      worked_cv.notify_all();
    }
  };

  // drain and tap: the worked blocks in order.
  auto consumer = [&](PipelineStage stage, std::uint64_t& done, auto& consume) {
    for (std::uint64_t b = 0;; ++b) {
      std::unique_lock held(lock);
      worked_cv.wait(held, [&] { return slot(b).worked == b || end <= b || stopped(b, stage); });
      if (slot(b).worked != b || stopped(b, stage)) return;
      held.unlock();
      const Slot& s = slot(b);
      auto ok = guarded_call<E>([&] { return consume(std::span<const std::uint8_t>(s.buf.data(), s.len)); });
      held.lock();
      if (!ok) return record(b, stage, std::move(ok.error()));
      done = b + 1;
      room.notify_one();
    }
  };

  // A thread that cannot be started fails the run before any block moves;
  // the threads already started see that failure and end.
  std::vector<std::thread> threads;
  auto spawn = [&](auto&& body) {
    try {
      threads.emplace_back(std::forward<decltype(body)>(body));
      return true;
    } catch (const std::exception& e) {
      std::lock_guard held(lock);
      record(0, kFill, pipeline_internal_error<E>(std::string("failed to spawn thread: ") + e.what()));
      return false;
    }
  };
  bool started = spawn(reader) && spawn([&] { consumer(kDrain, drained, drain); });
  if constexpr (kTapping) started = started && spawn([&] { consumer(kTap, tapped, tap); });
  for (std::size_t w = 1; started && w < workers; ++w) started = spawn([&, w] { worker(w); });
  worker(0);
  for (auto& t : threads) t.join();
  if (error) return std::unexpected(std::move(*error));
  return {};
}

}  // namespace detail

template <class E, class Fill, class Work, class Drain>
std::expected<void, E> run_block_pipeline(std::size_t capacity, std::size_t workers, Fill&& fill, Work&& work,
                                          Drain&& drain) {
  detail::NoTap none;
  if (workers == 0) return detail::run_plain_loop<E>(capacity, fill, work, drain, none);
  return detail::run_threads<E>(capacity, workers, fill, work, drain, none);
}

template <class E, class Fill, class Work, class Drain, class Tap>
std::expected<void, E> run_block_pipeline(std::size_t capacity, std::size_t workers, Fill&& fill, Work&& work,
                                          Drain&& drain, Tap&& tap) {
  if (workers == 0) return detail::run_plain_loop<E>(capacity, fill, work, drain, tap);
  return detail::run_threads<E>(capacity, workers, fill, work, drain, tap);
}

}  // namespace qs
