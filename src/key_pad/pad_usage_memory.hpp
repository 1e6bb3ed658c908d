#pragma once
// What this computer remembers of the pad-usage logs it has seen: for each
// key drive (key uid and the drive name of its key file, so a backup and its
// MASTER count apart) the highest `used` read from or written to its log.
// A log that went missing, or came back older, would otherwise hand out
// again ranges that earlier files hold; the reservation raises such a log to
// the remembered value first.
//
// The file is <user data folder>/pad-usage-seen, one line a drive:
// "<key uid, 32 hex digits> <drive name, 16 hex digits> <used, decimal>".
// It is replaced whole (files/atomic_write) under an exclusive lock of
// "pad-usage-seen.lock" beside it, so runs of several processes never lose
// each other's lines. Values only grow.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/hex.hpp"

namespace qs {

// The file, when there is a user data folder.
std::optional<std::filesystem::path> pad_usage_memory_path();

// The remembered `used` of that drive; 0 when none is remembered. A memory
// that can't be read counts as none, with a line on standard error.
std::uint64_t remembered_used(const KeyUid& key_uid, const Name8& dongle_name);

// Raises the remembered `used` of that drive to `used` (never lowers it). A
// failure to keep it is a line on standard error: the log itself still holds
// the value.
void remember_used(const KeyUid& key_uid, const Name8& dongle_name, std::uint64_t used);

}  // namespace qs
