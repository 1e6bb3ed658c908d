#pragma once
// How far an import into a vault, or a decryption out of it, has come: files
// and plaintext bytes done of the totals, reported as the work goes (after
// each block a file's stream writes, and after each file). How often that
// reaches the page is the caller's choice.

#include <cstdint>
#include <functional>

namespace qs {

struct TransferProgress {
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;

  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

using TransferReport = std::function<void(const TransferProgress&)>;

// Counts one run against its totals. The bytes of the file under way count
// as they stream (never past the total), and each finished file counts with
// its own size, so the figures never go back and end at the totals.
class TransferMeter {
 public:
  TransferMeter(TransferReport report, std::uint64_t files_total, std::uint64_t bytes_total);

  // The first report: nothing done yet.
  void start();
  // Bytes of the file under way.
  void bytes(std::uint64_t n);
  // The file under way is done, with its size.
  void file_done(std::uint64_t size);

 private:
  void send();

  TransferReport report_;
  TransferProgress now_;
  std::uint64_t finished_bytes_ = 0;
  std::uint64_t current_ = 0;
};

}  // namespace qs
