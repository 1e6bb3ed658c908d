/*
 * Reports progress to the page and words the repair tally for the reply. While a repair runs,
 * copies are counted with count_up under a (target, source) pair; after the last batch
 * add_tally_summaries turns the counts into sentences.
 */
#include "vault/check/integrity_result.hpp"

#include <limits>

#include <fmt/format.h>

namespace qs {

using Json = nlohmann::ordered_json;

void emit_integrity_progress(const App& app, std::uint64_t vault_id, std::string_view run_id, std::uint64_t processed,
                             std::uint64_t total) {
  Json payload = Json::object();
  payload["vault_id"] = vault_id;
  payload["run_id"] = std::string(run_id);
  payload["processed_objects"] = processed;
  payload["total_objects"] = total;
  (void)emit_event(app, kIntegrityProgressEvent, payload);
}

void count_up(std::uint64_t& counter) {
  // At the maximum the counter stays put: wrapping to 0 would also drop its summary, since a zero
  // count adds no line.
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

void add_tally_summaries(const RepairTally& tally, const std::vector<std::string>& display_names,
                         std::vector<std::string>& summaries) {
  for (const auto& [pair, counts] : tally) {
    // Neither index is checked, so display_names must cover every location in the tally; key {1,
    // 0} reads as restored on location 1 from location 0.
    const std::string& target = display_names[pair.first];
    const std::string& source = display_names[pair.second];
    if (counts.damaged > 0)
      summaries.push_back(fmt::format("1 or more files were damaged on {} and were restored from {}.", target, source));
    if (counts.missing > 0)
      summaries.push_back(fmt::format("1 or more files were missing on {} and were restored from {}.", target, source));
    if (counts.differed > 0)
      summaries.push_back(
          fmt::format("1 or more files on {} differed from their copies on {}, which were kept and written over them.",
                      target, source));
  }
}

}  // namespace qs
