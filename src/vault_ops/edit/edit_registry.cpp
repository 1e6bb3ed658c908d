/*
 * Keeps the map of open edit sessions and settles which caller gets to end one. Map access goes
 * through the guarded read and write calls, whose outer result is empty when the lock is marked,
 * and callers receive copies or moved-out sessions rather than references. To end a session, a
 * caller first claims it: the owner does the work and releases the claim with an outcome, while
 * the others wait on that claim outside the map's lock.
 */
#include "vault_ops/edit/edit_registry.hpp"

#include <utility>

namespace qs {

std::expected<void, std::string> register_edit_session(Guarded<EditSessions>& sessions, EditSession session) {
  auto inserted = sessions.write([&](EditSessions& map) {
    // The key is built before the session is moved from. If the key is taken, try_emplace changes
    // nothing in the map and returns false.
    const EditSessionKey key{session.vault_id, session.file_id};
    return map.try_emplace(key, std::move(session)).second;
  });
  if (!inserted) return std::unexpected(std::string(kEditSessionsPoisoned));
  if (!*inserted) return std::unexpected(std::string(kEditSessionExists));
  return {};
}

std::optional<EditSession> get_edit_session(const Guarded<EditSessions>& sessions, std::uint64_t vault_id,
                                            std::uint64_t file_id) {
  auto found = sessions.read([&](const EditSessions& map) -> std::optional<EditSession> {
    const auto it = map.find({vault_id, file_id});
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
  return found ? std::move(*found) : std::nullopt;
}

void update_edit_session_status(Guarded<EditSessions>& sessions, std::uint64_t vault_id, std::uint64_t file_id,
                                EditSessionStatus status, std::optional<std::uint64_t> last_sync,
                                std::optional<std::string> error) {
  (void)sessions.write([&](EditSessions& map) {
    const auto it = map.find({vault_id, file_id});
    if (it == map.end()) return;
    it->second.status = status;
    if (last_sync) it->second.last_sync_unix = last_sync;
    it->second.last_error = std::move(error);
  });
}

std::optional<EditSession> remove_edit_session(Guarded<EditSessions>& sessions, std::uint64_t vault_id,
                                               std::uint64_t file_id) {
  auto removed = sessions.write([&](EditSessions& map) -> std::optional<EditSession> {
    // Taking the node out of the map lets the session be moved to the caller instead of copied.
    auto node = map.extract({vault_id, file_id});
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  });
  return removed ? std::move(*removed) : std::nullopt;
}

std::vector<EditSession> edit_session_snapshot(const Guarded<EditSessions>& sessions) {
  auto all = sessions.read([](const EditSessions& map) {
    std::vector<EditSession> out;
    out.reserve(map.size());
    for (const auto& [key, session] : map) out.push_back(session);
    return out;
  });
  return all ? std::move(*all) : std::vector<EditSession>{};
}

EditFinishTurn claim_edit_finish(Guarded<EditSessions>& sessions, std::uint64_t vault_id, std::uint64_t file_id) {
  auto turn = sessions.write([&](EditSessions& map) {
    EditFinishTurn t;
    const auto it = map.find({vault_id, file_id});
    if (it == map.end()) return t;
    if (it->second.finishing) {
      t.kind = EditFinishTurn::Kind::Waiter;
    } else {
      // The test and the new claim share one write lock, so two callers cannot both become owner.
      it->second.finishing = std::make_shared<EditFinishClaim>();
      t.kind = EditFinishTurn::Kind::Owner;
    }
    t.claim = it->second.finishing;
    // Copied after the claim is set, so the copy's finishing field holds it too.
    t.session = it->second;
    return t;
  });
  return turn ? std::move(*turn) : EditFinishTurn{};
}

void release_edit_finish(Guarded<EditSessions>& sessions, std::uint64_t vault_id, std::uint64_t file_id,
                         const std::shared_ptr<EditFinishClaim>& claim, std::expected<void, std::string> outcome) {
  (void)sessions.write([&](EditSessions& map) {
    const auto it = map.find({vault_id, file_id});
    // The session may have been removed and another registered under the same key, so only this
    // very claim is cleared. It is cleared before the waiters wake, so one that tries again does
    // not meet the finished claim.
    if (it != map.end() && it->second.finishing == claim) it->second.finishing.reset();
  });
  std::lock_guard lock(claim->mutex);
  claim->outcome = std::move(outcome);
  claim->decided.notify_all();
}

std::expected<void, std::string> await_edit_finish(const std::shared_ptr<EditFinishClaim>& claim) {
  std::unique_lock lock(claim->mutex);
  // The condition is tested before sleeping, so an outcome set earlier returns at once, and a
  // spurious wake-up sleeps again.
  claim->decided.wait(lock, [&] { return claim->outcome.has_value(); });
  // Copied, not moved, because other waiters read the same outcome.
  return *claim->outcome;
}

}  // namespace qs
