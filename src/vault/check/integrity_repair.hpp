#pragma once
// The integrity check of one vault across its locations: every copy of every
// node and blob is verified (nodes opened under the MASTER's keys, blobs
// parsed and measured), and the good copy of the lowest location index is
// copied over every missing or damaged one. Objects go in key order, so runs
// and their summaries are repeatable.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "key_pad/drive_keys.hpp"
#include "key_pad/integrity_keys.hpp"
#include "state/app.hpp"
#include "vault/check/integrity_result.hpp"

namespace qs {

// The copy at `rel` below the open vault folder (store_files.hpp).
//
// A node copy is good when it opens: "read node: {}", "node file too short",
// "node magic mismatch", "node file too short for header", "unknown node
// kind: {}", or the opener's text. The ids in its header are not compared.
std::expected<void, std::string> verify_node_copy(int vault_fd, std::string_view rel, const IntegrityKeys& keys,
                                                  const KeyUid& key_uid);
// A blob copy is good when its head parses, names the vault and its
// ciphertext is payload_len + 16 bytes long; it is read whole (in blocks),
// not decrypted. "read blob: {}", the parse texts, "blob vault_id mismatch:
// expected {:016x}, got {:016x}", "blob ciphertext length mismatch: expected
// {}, got {}".
std::expected<void, std::string> verify_blob_copy(int vault_fd, std::string_view rel, std::uint64_t vault_id);

// Runs the scan with the MASTER drive (null: none), then checks and repairs
// every object, pushing one progress event per object ((0, 0) once when
// there is nothing to check), then gives a protected vault's auth blob back
// to the locations that lost it (integrity_auth_blob.hpp). A copy that fails
// is named on standard error; the summaries hold the scan's lines, then one
// line per object that could not be restored or written, then the auth
// blob's lines, then the tally lines. A target below which a folder is a
// link is refused and left alone: nothing is ever written through a link.
IntegrityRunResult repair_vault_integrity(const App& app, DriveKey* master, std::uint64_t vault_id,
                                          std::string_view run_id);

}  // namespace qs
