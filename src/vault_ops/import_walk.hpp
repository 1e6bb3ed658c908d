#pragma once
// Files and whole folders of the computer imported into a vault, below one
// of its folders: each file becomes a blob and a file node
// (store_file_in_vault), each folder a folder node made by the body of
// create_vault_folder, with its entries below it to any depth.
//
// The walk is depth first, in list order at the top and in listing order
// inside each folder, with an explicit stack. It never follows a link inside
// a folder (a link given at the top is imported as its target, under the
// link's own name), never enters a folder twice (bind mounts that loop),
// never enters the vault's own storage at any of its active and online
// locations, and leaves out loose encrypted files (".orvx", any letter case),
// FIFOs, sockets and devices. The first error ends the import; what was
// written before it stays.
//
// One import opens one vault context, at its first step that needs it, for
// every step: the count, the guard of the vault's storage, the folders and
// the files. It serves while the first MASTER drive stays the one it was
// opened on (a drive removed or replaced opens it again, and its failure
// ends the import). The folders of the files' new nodes are flushed once
// each before the import answers, also when it fails.
// Small files go in by batches (FileBatches): sealed side by side, one batch
// while the one before it is put in place, their flushes issued together; a
// large one streams alone.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/secret_store.hpp"
#include "state/app_state.hpp"
#include "vault_ops/transfer_progress.hpp"

namespace qs {

// An empty list is done at once and blank paths are skipped. Then, per path: "metadata '{}': {}", "directory '{}'
// has no name component", the texts of create_vault_folder, "read_dir '{}':
// {}", "file '{}' has no utf-8 name", the context's texts (MASTER only; the
// no-location text in its long form), "invalid parentObjectIdHex '{}': {}",
// then those of store_file_in_vault. The parent text: trimmed, blank is the
// root; a file's parent drops every leading "0x" and only the id 1 is the
// root without a read, while a folder's parent is read by create_vault_folder.
// With `report`, the files and bytes to store are counted first (by a walk
// that writes nothing), then each file and each block of its blob reported.
std::expected<void, std::string> import_into_vault(const AppState& state, SecretStore& pad_keys, std::uint64_t vault_id,
                                                   const std::optional<std::string>& parent_object_id_hex,
                                                   const std::vector<std::string>& paths,
                                                   const TransferReport& report = {});

}  // namespace qs
