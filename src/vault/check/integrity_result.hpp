#pragma once
// The reply of both repairs of a vault's copies across its locations, the
// progress event of the integrity check, and the tally of restored copies.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record_fields.hpp"
#include "state/app.hpp"

namespace qs {

inline constexpr std::string_view kIntegrityProgressEvent = "vault_integrity_progress";

struct IntegrityRunResult {
  bool ok = true;
  // At least one copy was written.
  bool had_repairs = false;
  // Objects without a good copy on any usable location (saturating).
  std::uint64_t unrecoverable_objects = 0;
  // Why the run stopped before it looked at any object.
  std::optional<std::string> internal_error;
  std::vector<std::string> summaries;

  // Ends the run: internal_error set, ok false.
  void stop(std::string reason) {
    internal_error = std::move(reason);
    ok = false;
  }
};

constexpr auto record_description(RecordTag<IntegrityRunResult>) {
  return describe_record<IntegrityRunResult>("IntegrityRunResult", field("ok", &IntegrityRunResult::ok),
                                             field("had_repairs", &IntegrityRunResult::had_repairs),
                                             field("unrecoverable_objects", &IntegrityRunResult::unrecoverable_objects),
                                             field("internal_error", &IntegrityRunResult::internal_error),
                                             field("summaries", &IntegrityRunResult::summaries));
}

// {vault_id, run_id, processed_objects, total_objects}, pushed to the page as
// "vault_integrity_progress"; a failure to emit is ignored.
void emit_integrity_progress(const App& app, std::uint64_t vault_id, std::string_view run_id, std::uint64_t processed,
                             std::uint64_t total);

// Copies written per (target location index, source location index), in
// index order.
struct RestoredCounts {
  std::uint64_t damaged = 0;
  std::uint64_t missing = 0;
  // Valid copies that were not the copy that wins (the lowest location's).
  std::uint64_t differed = 0;
};
using RepairTally = std::map<std::pair<std::size_t, std::size_t>, RestoredCounts>;

// Adds one to the counter, saturating at the largest u64.
void count_up(std::uint64_t& counter);

// One summary a tally entry and counter above zero, damaged, missing, then
// differed: "1 or more files were damaged on {target} and were restored from
// {source}.", "1 or more files were missing on {target} and were restored
// from {source}." and "1 or more files on {target} differed from their copies
// on {source}, which were kept and written over them.", named by
// display_names[index].
void add_tally_summaries(const RepairTally& tally, const std::vector<std::string>& display_names,
                         std::vector<std::string>& summaries);

}  // namespace qs
