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

namespace qs {

inline constexpr std::size_t kPipelineSlots = 4;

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

  std::mutex m;
  std::condition_variable cv;
  std::uint64_t filled = 0, worked = 0, drained = 0;
  std::optional<std::uint64_t> end;                           // number of blocks, once fill reports it
  std::optional<std::pair<std::uint64_t, int>> failed_at;     // earliest failure, in loop order
  std::optional<E> error;

  // True when the plain loop would never reach (block, stage).
  auto past_failure = [&](std::uint64_t block, int stage) {
    return failed_at && std::make_pair(block, stage) > *failed_at;
  };
  auto record = [&](std::uint64_t block, int stage, E e) {
    std::lock_guard lock(m);
    if (!failed_at || std::make_pair(block, stage) < *failed_at) {
      failed_at = {block, stage};
      error = std::move(e);
    }
    cv.notify_all();
  };

  std::thread reader([&] {
    for (std::uint64_t b = 0;; ++b) {
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return b - drained < kPipelineSlots || past_failure(b, kFill); });
        if (past_failure(b, kFill)) return;
      }
      Slot& s = slots[b % kPipelineSlots];
      auto len = detail::guarded_call<E>([&] { return fill(s.buf.span()); });
      if (!len) return record(b, kFill, std::move(len.error()));
      std::lock_guard lock(m);
      if (*len == 0) {
        end = b;
      } else {
        s.len = *len;
        filled = b + 1;
      }
      cv.notify_all();
      if (end) return;
    }
  });

  std::thread writer([&] {
    for (std::uint64_t b = 0;; ++b) {
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return worked > b || (end && *end <= b) || past_failure(b, kDrain); });
        if (worked <= b || past_failure(b, kDrain)) return;  // the end, or a failure before this drain
      }
      Slot& s = slots[b % kPipelineSlots];
      auto ok = detail::guarded_call<E>([&] { return drain(std::span<const std::uint8_t>(s.buf.data(), s.len)); });
      if (!ok) return record(b, kDrain, std::move(ok.error()));
      std::lock_guard lock(m);
      drained = b + 1;
      cv.notify_all();
    }
  });

  for (std::uint64_t b = 0;; ++b) {
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return filled > b || (end && *end <= b) || past_failure(b, kWork); });
      if (filled <= b || past_failure(b, kWork)) break;
    }
    Slot& s = slots[b % kPipelineSlots];
    auto out = detail::guarded_call<E>([&] { return work(s.buf.span(), s.len); });
    if (!out) {
      record(b, kWork, std::move(out.error()));
      break;
    }
    std::lock_guard lock(m);
    s.len = *out;
    worked = b + 1;
    cv.notify_all();
  }
  reader.join();
  writer.join();
  if (error) return std::unexpected(std::move(*error));
  return Result{};
}

}  // namespace qs
