#include "commands/repair_cmds.hpp"

#include "bridge/dispatcher.hpp"
#include "vault/integrity_repair.hpp"
#include "vault/metadata_sync.hpp"
#include "vault/missing_repair.hpp"

namespace qs {

std::expected<IntegrityRunResult, std::string> vault_repair_integrity(const App& app,
                                                                      std::optional<std::uint64_t> vault_id,
                                                                      std::optional<std::string> run_id) {
  if (!vault_id) return std::unexpected(std::string("missing parameter: vaultId"));
  if (!run_id) return std::unexpected(std::string("missing parameter: runId"));
  IntegrityRunResult result = repair_vault_integrity(app, *vault_id, *run_id);
  resync_vault_metadata(app.state, *vault_id);
  return result;
}

std::expected<IntegrityRunResult, std::string> vault_repair_missing(const AppState& state,
                                                                    std::optional<std::uint64_t> vault_id) {
  if (!vault_id) return std::unexpected(std::string("missing parameter: vaultId"));
  return repair_vault_missing(state, *vault_id);
}

void register_repair_commands(Dispatcher& d) {
  d.add("vault_repair_integrity", keys(opt_u64("vaultId"), opt_text("runId")),
        [](App& app, std::optional<std::uint64_t> id, std::optional<std::string> run_id) {
          return vault_repair_integrity(app, id, std::move(run_id));
        });
  d.add("vault_repair_missing", keys(opt_u64("vaultId")),
        [](App& app, std::optional<std::uint64_t> id) { return vault_repair_missing(app.state, id); });
}

}  // namespace qs
