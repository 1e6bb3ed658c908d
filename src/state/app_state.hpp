#pragma once
// The one shared object of the process. It lives as long as the process, is
// never written to disk, and each field is guarded on its own: holding one
// field's lock never blocks the users of another. Copy what you need under the
// lock and release it before any file work; never emit an event under a lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/secret_bytes.hpp"
#include "state/dongle_record.hpp"
#include "state/edit_session.hpp"
#include "state/guarded.hpp"
#include "state/pad_handle.hpp"
#include "state/seeded_hash.hpp"

namespace qs {

// A TOTP secret waiting for its first code is this many bytes.
inline constexpr std::size_t kTotpSecretLen = 20;

// Vault id -> TOTP secret (kTotpSecretLen bytes) waiting for its first code.
using PendingTotp = std::unordered_map<std::uint64_t, SecretBytes, SeededHash>;
// (key uid, vault id) pairs that passed the second factor during this run.
using UnlockedVault = std::pair<KeyUid, std::uint64_t>;
using UnlockedVaults = std::unordered_set<UnlockedVault, SeededHash>;
// (vault id, file id) -> the open session of that file.
using EditSessionKey = std::pair<std::uint64_t, std::uint64_t>;
using EditSessions = std::unordered_map<EditSessionKey, EditSession, SeededHash>;
// The key drives of the last scan, in scan order.
using DongleList = Guarded<std::vector<DongleRecord>>;
// A pad range that reserve_pad_for_file handed out during this run and no
// encryption has consumed yet.
struct HandedOutRange {
  KeyUid key_uid{};
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const HandedOutRange&) const = default;
};
using HandedOutRanges = std::vector<HandedOutRange>;
// Handle text (32 lower-case hex digits) -> a MASTER pad held in memory, one
// immutable copy shared by reference (state/pad_handle.hpp).
using PadHandles = std::unordered_map<std::string, SharedPadHandle, SeededHash, std::equal_to<>>;

struct AppState {
  Guarded<PendingTotp> pending_totp;
  Guarded<UnlockedVaults> unlocked_vaults;
  Guarded<EditSessions> edit_sessions;
  Guarded<PadHandles> pad_handles;
  // The key drives of the last scan, in scan order; each rescan replaces the
  // whole list.
  DongleList dongles;
  Guarded<HandedOutRanges> handed_out_ranges;
  Guarded<std::optional<std::string>> session_access_token;
  Guarded<std::optional<std::string>> session_refresh_token;
  // The local pad stands in the key-drive list. Every access is sequentially
  // consistent (the default of std::atomic).
  std::atomic<bool> demo_dongle_injected{false};

  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;
};

// Every field at its initial value: empty maps, sets and list, no tokens, flag clear.
std::unique_ptr<AppState> new_app_state();

}  // namespace qs
