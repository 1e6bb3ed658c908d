#pragma once
// A MASTER pad held in memory between the two steps of the backup wizard.
// A held pad is never changed once it is made: the map keeps one shared,
// immutable copy per handle, a writer takes a reference to it (never a copy of
// its bytes) under the lock, and its bytes are wiped when the last reference
// goes (SecretBytes zeroes itself).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/hex.hpp"
#include "base/secret_bytes.hpp"

namespace qs {

struct PadHandle {
  // The pad bytes as the pad reader gives them after the key file's header:
  // exactly key_len bytes, plain also when the source is stored encrypted.
  SecretBytes pad;
  // The whole pad-usage log file (header and catalogue), when it was captured.
  std::optional<SecretBytes> log_copy;
  KeyUid key_uid{};
  Name8 key_name{};
  Name8 dongle_name{};
  // The source's mount point, which is never a backup target.
  std::filesystem::path source_mount;
};

using SharedPadHandle = std::shared_ptr<const PadHandle>;

}  // namespace qs
