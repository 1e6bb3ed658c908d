/*
 * Turns streamed block sizes and finished file sizes into running figures, and hands them to the
 * report callback within the same call.
 */
#include "vault_ops/transfer_progress.hpp"

#include <algorithm>
#include <utility>

namespace qs {

TransferMeter::TransferMeter(TransferReport report, std::uint64_t files_total, std::uint64_t bytes_total)
    : report_(std::move(report)) {
  now_.files_total = files_total;
  now_.bytes_total = bytes_total;
}

void TransferMeter::start() { send(); }

void TransferMeter::bytes(std::uint64_t n) {
  current_ += n;
  const std::uint64_t done = std::min(finished_bytes_ + current_, now_.bytes_total);
  // With 100 bytes finished, 50 streamed and a total of 120, done is capped at 120, and further
  // blocks of that file send nothing.
  if (done <= now_.bytes_done) return;
  now_.bytes_done = done;
  send();
}

void TransferMeter::file_done(std::uint64_t size) {
  finished_bytes_ += size;
  current_ = 0;
  // A file that grew since it was counted raises the totals with it.
  now_.files_done += 1;
  now_.files_total = std::max(now_.files_total, now_.files_done);
  now_.bytes_total = std::max(now_.bytes_total, finished_bytes_);
  now_.bytes_done = std::max(now_.bytes_done, finished_bytes_);
  send();
}

void TransferMeter::send() {
  if (report_) report_(now_);
}

}  // namespace qs
