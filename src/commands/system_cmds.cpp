/*
 * Opens the pickers and reaches the desktop for folders and web addresses. A picker's command
 * returns at once, and the choice travels later through a callback that shapes it into a payload
 * and emits it as the picker's event. The folder and address commands check their trimmed text
 * first and answer directly with success or an error text.
 */
#include "commands/system_cmds.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "platform/opener.hpp"
#include "vault/catalogue/locator_path.hpp"

namespace qs {

// For the single choice "/a", Single gives "/a" while List and ListOfOne give ["/a"]. An empty
// answer stands for a cancelled dialog and gives null for Single and [] for the other two.
nlohmann::ordered_json picker_payload(PickerPayload shape, const DialogAnswer& answer) {
  switch (shape) {
    case PickerPayload::List: {
      auto list = nlohmann::ordered_json::array();
      for (const auto& p : answer) list.push_back(path_display(p));
      return list;
    }
    case PickerPayload::Single:
      return answer.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(path_display(answer.front()));
    case PickerPayload::ListOfOne: {
      auto list = nlohmann::ordered_json::array();
      if (!answer.empty()) list.push_back(path_display(answer.front()));
      return list;
    }
  }
  // Reached only by a value outside the enumeration, since each named shape returns above.
  return nullptr;
}

std::expected<void, std::string> run_picker(App& app, const PickerSpec& picker) {
  DialogRequest request{picker.kind, std::nullopt, std::string(picker.title), std::string(picker.command)};
  if (picker.encrypted_filter) request.filter = encrypted_file_filter();
  // The application outlives every dialog; an event that can't be delivered
  // is dropped.
  auto answer = [&events = app.events, picker](DialogAnswer chosen) {
    (void)emit_event(events, picker.event, picker_payload(picker.payload, chosen));
  };
  // Without a dialog service the picker answers as if cancelled, so the page still gets its event
  // and isn't left waiting.
  if (app.platform.dialogs)
    app.platform.dialogs->open(request, std::move(answer));
  else
    answer({});
  return {};
}

std::expected<void, std::string> open_in_explorer(App& app, const std::string& target) {
  std::string folder(trim_ws(target));
  if (!is_absolute_path(folder))
    return std::unexpected(fmt::format("Unsupported folder path on Windows: '{}'", folder));
  // A bare drive such as "C:" becomes "C:\", the root of that drive.
  if (folder.size() == 2 && folder[1] == ':') folder += '\\';
  // Drive letters and UNC names stand for nothing here; only a folder of this
  // system that exists is handed to the file manager, and when nothing can
  // show it the page is told why.
  std::error_code ec;
  // The error code overload keeps a failed lookup from throwing; such a folder counts as one that
  // doesn't exist, and the call succeeds without showing anything.
  if (!locator_is_native_absolute(folder) || !std::filesystem::is_directory(folder, ec)) return {};
  if (!app.platform.opener) return std::unexpected(fmt::format("show folder '{}': no desktop opener", folder));
  if (auto shown = app.platform.opener->show_folder(folder); !shown) return std::unexpected(utf8_lossy(shown.error()));
  return {};
}

std::expected<void, std::string> open_external_url_cmd(App& app, const std::string& url) {
  const std::string address(trim_ws(url));
  if (!address.starts_with("https://") && !address.starts_with("http://"))
    return std::unexpected(std::string("Only http/https URLs are allowed"));
  if (!app.platform.opener) return std::unexpected(std::string("Failed to open URL: no desktop opener"));
  if (auto opened = app.platform.opener->open_uri(address); !opened)
    return std::unexpected(fmt::format("Failed to open URL: {}", utf8_lossy(opened.error())));
  return {};
}

void register_system_commands(Dispatcher& d) {
  // The handler keeps a reference to its table entry, which is sound because the table has static
  // storage; a table local to this function would leave the reference dangling.
  for (const auto& picker : kPickers)
    d.add(std::string(picker.command), [&picker](App& app) { return run_picker(app, picker); });
  d.add("open_in_explorer", keys(req_path("target")),
        [](App& app, std::string target) { return open_in_explorer(app, target); });
  d.add("open_external_url_cmd", keys(req_text("url")),
        [](App& app, std::string url) { return open_external_url_cmd(app, url); });
}

}  // namespace qs
