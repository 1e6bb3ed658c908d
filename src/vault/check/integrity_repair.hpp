#pragma once
// The integrity check of one vault across its locations: every copy of every
// node and blob is authenticated (a node opened under the MASTER's keys and
// found to carry the id its file is named by, a blob opened with its file's
// key and every tag verified), and the good copy of the lowest location index
// is copied over every missing, damaged or differing one. A copy that fails
// is never copied anywhere. Objects go in key order, so runs and their
// summaries are repeatable. The run also removes what killed writers left:
// temporaries that no writer holds and blobs that no file refers to, both
// older than the run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.hpp"
#include "key_pad/drive_keys.hpp"
#include "key_pad/integrity_keys.hpp"
#include "state/app.hpp"
#include "vault/check/integrity_result.hpp"
#include "vault/objects/blob_stream.hpp"
#include "vault/objects/stored_node.hpp"

namespace qs {

// The copy at `rel` below the open vault folder (store_files.hpp).
//
// A node copy is good when it opens: "read node: {}", "node file too short",
// "node magic mismatch", "node file too short for header", "unknown node
// kind: {}", or the opener's text. The ids in its header are not compared.
std::expected<void, std::string> verify_node_copy(int vault_fd, std::string_view rel, const IntegrityKeys& keys,
                                                  const KeyUid& key_uid);
// A node copy that opens and names the vault and the id the inventory gives
// it (its file name): verify_node_copy's texts, "node vault_id mismatch:
// expected {:016x}, got {:016x}", "node id mismatch: expected {:016x}, got
// {:016x}".
std::expected<StoredNode, std::string> authenticate_node_copy(int vault_fd, std::string_view rel,
                                                              const IntegrityKeys& keys, const KeyUid& key_uid,
                                                              std::uint64_t vault_id, std::uint64_t node_id);

// What a blob copy must be: its ids and its file's payload key.
struct BlobExpectation {
  std::uint64_t vault_id = 0;
  std::uint64_t file_id = 0;
  std::uint64_t blob_id = 0;
  std::span<const std::uint8_t> payload_key;
  KeyUid key_uid{};
};

// A blob copy is good when its head parses and names the vault, the file and
// the blob, and its tag holds under the file's key over every byte (read in
// pieces through `buffer`, never decrypted). "read blob: {}", the parse
// texts, "blob vault_id mismatch: expected {:016x}, got {:016x}", "blob
// file_id mismatch: …", "blob blob_id mismatch: …", "blob decrypt failed
// (wrong key/nonce/aad or tampered)", "blob plaintext length mismatch".
std::expected<AuthenticatedBlob, std::string> verify_blob_copy(int vault_fd, std::string_view rel,
                                                               const BlobExpectation& expected,
                                                               std::vector<std::uint8_t>& buffer);

// Runs the scan with the MASTER drive (null: none), then checks and repairs
// every object, pushing one progress event per object ((0, 0) once when
// there is nothing to check), then removes the leftovers, then gives a
// protected vault's auth blob back to the locations that lost it
// (integrity_auth_blob.hpp). A copy that fails is named on standard error;
// the summaries hold the scan's lines, then one line per object that could
// not be restored or written (a file's name beside its blob), then the
// leftovers removed per location, then the auth blob's lines, then the tally
// lines. A target below which a folder is a link is refused and left alone:
// nothing is ever written through a link. The copies are read on one thread
// per location.
IntegrityRunResult repair_vault_integrity(const App& app, DriveKey* master, std::uint64_t vault_id,
                                          std::string_view run_id);

}  // namespace qs
