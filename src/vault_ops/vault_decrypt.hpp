#pragma once
// Plaintext copies of chosen vault files, and of whole folder subtrees, in a
// destination folder: decrypt_vault_objects, with one entry per file written
// or refused and per id that fails. The vault is read at its primary
// location alone and never written.
//
// Two workers read the two layouts: the current store of folder and file
// nodes and blobs, and the legacy layout of one OCV3 or OCV2 file per object
// in <vault>/d (legacy_layout.hpp). Both share the selection below, and
// their plaintext goes to an exclusive 0600 temporary in the output folder
// and takes its name only once it is verified. The current worker never puts
// it in the place of a file that is already there (output_names.hpp); the
// legacy worker decrypts each object as a loose file, which replaces a file
// of its name, though never one the same command wrote.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/record_fields.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"
#include "vault_ops/transfer_progress.hpp"

namespace qs {

struct DecryptObjectResult {
  std::string file_object_id_hex;
  std::string display_name;
  bool ok = false;
  std::optional<std::string> message;
  std::optional<std::string> output_path;

  friend bool operator==(const DecryptObjectResult&, const DecryptObjectResult&) = default;
};

constexpr auto record_description(RecordTag<DecryptObjectResult>) {
  return describe_record<DecryptObjectResult>(
      "DecryptObjectResult", field("file_object_id_hex", &DecryptObjectResult::file_object_id_hex),
      field("display_name", &DecryptObjectResult::display_name), field("ok", &DecryptObjectResult::ok),
      field("message", &DecryptObjectResult::message), field("output_path", &DecryptObjectResult::output_path));
}

inline constexpr std::string_view kObjectNotFound = "Object not found in vault index";

// One object of a worker's index as the selection sees it.
struct SelectableObject {
  enum class Kind : std::uint8_t { File, Folder, Other };
  Kind kind = Kind::Other;
  std::uint64_t parent = 0;
  std::string chosen_name;  // a folder's output name when it is chosen itself
  std::string inner_name;   // a folder's name between a chosen folder and a file
};
using SelectionIndex = std::unordered_map<std::uint64_t, SelectableObject>;

// Where a chosen file goes: the relative folder below the destination
// (empty: the destination itself), and whether a chosen folder led to it.
struct Placement {
  std::filesystem::path folder;
  bool through_folder = false;
};
// By file id, so the files are written in ascending id order.
using Placements = std::map<std::uint64_t, Placement>;

// The ids in the order given: blank ones skipped, an id that does not parse
// or is not in the index gets its entry (in order), a file a direct
// placement unless it has one, a folder places every file below it (parent
// links followed upward, at most 256 steps, ending at 0, a missing node or a
// loop) under its chosen name and the inner names between, replacing a
// direct placement but never one made through a folder. Other kinds are
// skipped without an entry.
std::vector<DecryptObjectResult> place_selection(const SelectionIndex& index, const std::vector<std::string>& ids,
                                                 Placements& placements);

// The entry of a file that failed.
DecryptObjectResult failed_entry(std::uint64_t id, std::string display_name, std::string message);

// Ids given and a destination that is not blank (the command's to check):
// "create destination dir '{}': {}" (the destination
// is made before any key drive is looked for), then the context's texts
// (MASTER else SLAVE, nothing created at the primary; a vault that requires
// the second factor must be unlocked), then the worker's. The legacy worker
// reads a primary whose n folder is missing or not a folder, or holds no
// node file while d is a folder; otherwise an n that cannot be listed is
// "read_dir '{}': {}". With `report`, the current worker reports the files
// placed and their plaintext bytes as it writes them (a file that fails
// counts as done).
std::expected<std::vector<DecryptObjectResult>, std::string> decrypt_vault_objects(
    const AppState& state, SecretStore& pad_keys, std::uint64_t vault_id,
    const std::vector<std::string>& file_object_ids_hex, const std::filesystem::path& dest,
    const TransferReport& report = {});

}  // namespace qs
