/*
 * Turns the progress reports of a running transfer into page events, thinned out so that a fast
 * run doesn't flood the page. Each run gets a throttle of its own, which decides on a report
 * before its payload is built.
 */
#include "commands/transfer_events.hpp"

#include <memory>
#include <string>

namespace qs {

bool ProgressThrottle::due(const TransferProgress& progress) {
  const auto now = clock_();
  const bool complete = progress.files_done == progress.files_total && progress.bytes_done == progress.bytes_total;
  // With an interval of 250 ms, reports at 0, 100 and 260 ms go out at 0 and 260. The time is
  // stored only for those sent, so skipped reports don't push the next one back.
  if (last_ && !complete && now - *last_ < interval_) return false;
  last_ = now;
  return true;
}

nlohmann::ordered_json transfer_progress_payload(std::string_view operation, std::uint64_t vault_id,
                                                 const TransferProgress& progress) {
  nlohmann::ordered_json payload;
  payload["operation"] = std::string(operation);
  payload["vault_id"] = vault_id;
  payload["files_done"] = progress.files_done;
  payload["files_total"] = progress.files_total;
  payload["bytes_done"] = progress.bytes_done;
  payload["bytes_total"] = progress.bytes_total;
  return payload;
}

TransferReport transfer_events(const App& app, std::string_view operation, std::uint64_t vault_id) {
  // Shared, so that copies of the returned report keep one common time of last sending. The
  // application is held by reference and must outlive the report.
  auto throttle = std::make_shared<ProgressThrottle>();
  return [&app, operation = std::string(operation), vault_id, throttle](const TransferProgress& progress) {
    if (throttle->due(progress))
      (void)emit_event(app, kTransferProgressEvent, transfer_progress_payload(operation, vault_id, progress));
  };
}

}  // namespace qs
