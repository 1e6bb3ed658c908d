#pragma once
// A MASTER pad held in memory between the two steps of the backup wizard.
// Its bytes are wiped when the handle is dropped (SecretBytes zeroes itself).

#include <array>
#include <cstdint>
#include <optional>

#include "base/hex.hpp"
#include "base/secret_bytes.hpp"

namespace qs {

struct PadHandle {
  // The pad bytes exactly as stored after the key file's header.
  SecretBytes pad;
  // The whole pad-usage log file (header and catalogue), when it was captured.
  std::optional<SecretBytes> log_copy;
  KeyUid key_uid{};
  Name8 key_name{};
  Name8 dongle_name{};
};

}  // namespace qs
