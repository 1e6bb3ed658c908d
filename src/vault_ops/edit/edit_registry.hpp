#pragma once
// The registry of open edit sessions: the edit_sessions field of AppState,
// keyed by (vault id, file id), at most one session per file. Each operation
// holds the field's lock for the map operation alone and hands out copies.
// A marked lock: registration fails with "edit_sessions lock poisoned",
// reads find nothing, updates and removals do nothing.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_state.hpp"

namespace qs {

inline constexpr std::string_view kEditSessionsPoisoned = "edit_sessions lock poisoned";
inline constexpr std::string_view kEditSessionExists = "edit session already exists for this file";

// "edit session already exists for this file" (the existing one unchanged).
std::expected<void, std::string> register_edit_session(Guarded<EditSessions>& sessions, EditSession session);
std::optional<EditSession> get_edit_session(const Guarded<EditSessions>& sessions, std::uint64_t vault_id,
                                            std::uint64_t file_id);
// Sets the status; the sync time only when given; the error replaced by the
// given one (none clears it). An absent session is ignored.
void update_edit_session_status(Guarded<EditSessions>& sessions, std::uint64_t vault_id, std::uint64_t file_id,
                                EditSessionStatus status, std::optional<std::uint64_t> last_sync,
                                std::optional<std::string> error);
std::optional<EditSession> remove_edit_session(Guarded<EditSessions>& sessions, std::uint64_t vault_id,
                                               std::uint64_t file_id);
std::vector<EditSession> edit_session_snapshot(const Guarded<EditSessions>& sessions);

// Who ends a session: nobody (it is gone), this caller (it holds the new
// claim and must release it), or another run whose claim this caller waits on.
struct EditFinishTurn {
  enum class Kind : std::uint8_t { Gone, Owner, Waiter } kind = Kind::Gone;
  std::shared_ptr<EditFinishClaim> claim;
  EditSession session;  // a copy, as it was claimed
};
EditFinishTurn claim_edit_finish(Guarded<EditSessions>& sessions, std::uint64_t vault_id, std::uint64_t file_id);
// The owner's outcome reaches every waiter; the session (when it is still
// registered) is free to be ended again.
void release_edit_finish(Guarded<EditSessions>& sessions, std::uint64_t vault_id, std::uint64_t file_id,
                         const std::shared_ptr<EditFinishClaim>& claim, std::expected<void, std::string> outcome);
// Blocks until the claim's owner has released it; its outcome.
std::expected<void, std::string> await_edit_finish(const std::shared_ptr<EditFinishClaim>& claim);

}  // namespace qs
