#pragma once
// The shell's commands: the fourteen pickers, whose choice comes back later
// as an event of their own, and the two that reach the desktop (a folder in
// the file manager, an address in the default browser).

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "platform/dialogs.hpp"
#include "state/app.hpp"

namespace qs {

class Dispatcher;

// How a picker's answer becomes its event's payload.
enum class PickerPayload : std::uint8_t {
  // Every chosen path, [] on cancel.
  List,
  // The one path, null on cancel.
  Single,
  // The one path in an array of one, [] on cancel.
  ListOfOne,
};

struct PickerSpec {
  std::string_view command;
  DialogKind kind;
  bool encrypted_filter;
  std::string_view event;
  PickerPayload payload;
  // The dialog's title: what it picks.
  std::string_view title;
};

inline constexpr std::array<PickerSpec, 14> kPickers{{
    {"choose_more_files", DialogKind::OpenFiles, false, "files-added", PickerPayload::List, "Add files to the vault"},
    {"choose_quick_files", DialogKind::OpenFiles, false, "quick-enc-files-added", PickerPayload::List,
     "Choose files to encrypt"},
    {"choose_more_enc_files", DialogKind::OpenFiles, true, "dec-files-added", PickerPayload::List,
     "Choose encrypted files"},
    {"choose_quick_enc_files", DialogKind::OpenFiles, true, "quick-dec-files-added", PickerPayload::List,
     "Choose an encrypted file to decrypt"},
    {"choose_encrypted_file", DialogKind::OpenFile, true, "enc-file-chosen", PickerPayload::Single,
     "Choose an encrypted file"},
    {"choose_folder", DialogKind::PickFolder, false, "folder-chosen", PickerPayload::Single, "Choose a folder"},
    {"choose_enc_folder", DialogKind::PickFolder, false, "dec-folder-chosen", PickerPayload::Single,
     "Choose a folder of encrypted files"},
    {"choose_destination", DialogKind::PickFolder, false, "destination-chosen", PickerPayload::Single,
     "Choose the destination folder"},
    {"choose_quick_folder", DialogKind::PickFolder, false, "quick-enc-folder-chosen", PickerPayload::Single,
     "Choose a folder to encrypt"},
    {"choose_vault_folder", DialogKind::PickFolder, false, "vault-folder-chosen", PickerPayload::Single,
     "Choose a folder for the vault's encrypted files"},
    {"choose_quick_enc_folder", DialogKind::PickFolder, false, "quick-dec-folder-chosen", PickerPayload::Single,
     "Choose a folder of encrypted files to decrypt"},
    {"choose_vault_import_folder", DialogKind::PickFolder, false, "vault-folders-added", PickerPayload::ListOfOne,
     "Add a folder to the vault"},
    {"choose_delete_export_folder", DialogKind::PickFolder, false, "delete-export-folder-chosen", PickerPayload::Single,
     "Choose a folder for the exported files"},
    {"choose_vault_restore_folder", DialogKind::PickFolder, false, "vault-restore-folder-chosen", PickerPayload::Single,
     "Choose the folder that holds the vault's encrypted files"},
}};

// The event payload of one answer (paths as lossy UTF-8 text, nothing else
// done to them).
nlohmann::ordered_json picker_payload(PickerPayload shape, const DialogAnswer& answer);

// Opens the picker's dialog and returns at once; the answer is emitted as the
// picker's event when the dialog closes. Never fails.
std::expected<void, std::string> run_picker(App& app, const PickerSpec& picker);

// Shows the folder in the file manager. Fails for a text that is not an
// absolute path: "Unsupported folder path on Windows: '{}'", and with the
// opener's text when nothing could show the folder. Only a folder that exists
// here is handed over; any other absolute text succeeds without a word.
std::expected<void, std::string> open_in_explorer(App& app, const std::string& target);

// Opens an http or https address in the default browser: "Only http/https
// URLs are allowed" for any other text, "Failed to open URL: {}" when the
// desktop can't open it.
std::expected<void, std::string> open_external_url_cmd(App& app, const std::string& url);

void register_system_commands(Dispatcher& dispatcher);

}  // namespace qs
