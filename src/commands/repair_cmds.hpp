#pragma once
// The two repairs of a vault's copies across its locations: the integrity
// check (every copy verified, progress events carrying the page's run id,
// metadata.dat rewritten afterwards) and the missing-copy repair. Once their
// arguments are there both always answer an IntegrityRunResult; what went
// wrong is inside it. Both work with the first MASTER drive, its key file
// opened once for the command.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "state/app.hpp"
#include "vault/check/integrity_result.hpp"

namespace qs {

class Dispatcher;

// "missing parameter: vaultId", then "missing parameter: runId".
std::expected<IntegrityRunResult, std::string> vault_repair_integrity(const App& app,
                                                                      std::optional<std::uint64_t> vault_id,
                                                                      std::optional<std::string> run_id);
std::expected<IntegrityRunResult, std::string> vault_repair_missing(const App& app,
                                                                    std::optional<std::uint64_t> vault_id);

void register_repair_commands(Dispatcher& dispatcher);

}  // namespace qs
