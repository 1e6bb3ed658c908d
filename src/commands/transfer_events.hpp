#pragma once
// The progress of an import into a vault and of a decryption out of it, as
// the page's busy overlay shows it: "vault-transfer-progress" events
// {operation ("import" or "decrypt"), vault_id, files_done, files_total,
// bytes_done, bytes_total}, at most one per interval (a few a second),
// always the first and the one that reaches the totals.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/app.hpp"
#include "vault_ops/transfer_progress.hpp"

namespace qs {

inline constexpr std::string_view kTransferProgressEvent = "vault-transfer-progress";
inline constexpr std::chrono::milliseconds kTransferProgressInterval{250};

// Which reports are passed on. The clock is given, so a test can set the time.
class ProgressThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit ProgressThrottle(Clock clock = std::chrono::steady_clock::now,
                            std::chrono::milliseconds interval = kTransferProgressInterval)
      : clock_(std::move(clock)), interval_(interval) {}

  // Whether this report goes out: the first, one that reaches the totals,
  // and any other an interval after the last that went out.
  bool due(const TransferProgress& progress);

 private:
  Clock clock_;
  std::chrono::milliseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

nlohmann::ordered_json transfer_progress_payload(std::string_view operation, std::uint64_t vault_id,
                                                 const TransferProgress& progress);

// A report that emits the events of one run through the application.
TransferReport transfer_events(const App& app, std::string_view operation, std::uint64_t vault_id);

}  // namespace qs
