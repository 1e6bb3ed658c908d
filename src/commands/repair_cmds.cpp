/*
 * Runs the two repairs of a vault after checking their arguments. Each opens the first MASTER
 * drive's key once and lends it to the repair as a pointer, which is null when there is no such
 * drive. The integrity repair is followed by a rewrite of the vault's metadata; the missing-copy
 * repair returns its result directly.
 */
#include "commands/repair_cmds.hpp"

#include "bridge/dispatcher.hpp"
#include "commands/command_texts.hpp"
#include "key_pad/dongle_pick.hpp"
#include "vault/check/integrity_repair.hpp"
#include "vault/check/missing_repair.hpp"
#include "vault/metadata/metadata_sync.hpp"

namespace qs {

namespace {

// The first MASTER drive with its key file open, for the whole command.
std::optional<DriveKey> master_key(const App& app) {
  // Having no MASTER is not an error here: the empty result becomes a null pointer, and the repair
  // runs without a key.
  const auto drive = first_master_dongle(app.state.dongles);
  if (!drive) return std::nullopt;
  return open_drive_key(*drive, *app.platform.secrets);
}

// The pointer refers into the caller's optional, so it is good only while that optional lives and
// is not reassigned.
DriveKey* or_null(std::optional<DriveKey>& key) { return key ? &*key : nullptr; }

}  // namespace

std::expected<IntegrityRunResult, std::string> vault_repair_integrity(const App& app,
                                                                      std::optional<std::uint64_t> vault_id,
                                                                      std::optional<std::string> run_id) {
  if (!vault_id) return missing_parameter(kVaultIdKey);
  if (!run_id) return missing_parameter("runId");
  std::optional<DriveKey> master = master_key(app);
  IntegrityRunResult result = repair_vault_integrity(app, or_null(master), *vault_id, *run_id);
  // Must follow the repair, so that the metadata is rewritten from the state the repair left
  // behind. The result was taken before this step and is returned unchanged by it.
  resync_vault_metadata(or_null(master), *vault_id);
  return result;
}

std::expected<IntegrityRunResult, std::string> vault_repair_missing(const App& app,
                                                                    std::optional<std::uint64_t> vault_id) {
  if (!vault_id) return missing_parameter(kVaultIdKey);
  std::optional<DriveKey> master = master_key(app);
  return repair_vault_missing(or_null(master), *vault_id);
}

void register_repair_commands(Dispatcher& d) {
  d.add("vault_repair_integrity", keys(opt_u64("vaultId"), opt_text("runId")),
        [](App& app, std::optional<std::uint64_t> id, std::optional<std::string> run_id) {
          return vault_repair_integrity(app, id, std::move(run_id));
        });
  d.add("vault_repair_missing", keys(opt_u64("vaultId")),
        [](App& app, std::optional<std::uint64_t> id) { return vault_repair_missing(app, id); });
}

}  // namespace qs
