/*
 * Turns a path or an address into a launch by trying one way after another until one reports
 * success. Paths first become file URIs through file_uri_of, whose empty result ends the call
 * before anything is started. show_folder then tries the D-Bus call, the default handler and
 * xdg-open, open_file skips the D-Bus call, and open_uri has the default handler alone. The two
 * that take paths join the texts of their failed attempts into the returned error.
 */
#include "platform/opener_gio.hpp"

#include <gio/gio.h>
#include <sys/wait.h>

#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace qs {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string error_text(GError* e) { return e && e->message ? std::string(e->message) : std::string("unknown error"); }

// The time limit covers only the ShowFolders call, not connecting to the bus.
std::expected<void, std::string> show_through_file_manager(const std::string& uri, std::chrono::milliseconds timeout) {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!bus) return std::unexpected(fmt::format("session bus: {}", error_text(error.get())));
  const char* uris[] = {uri.c_str(), nullptr};
  raw = nullptr;
  GVariant* result =
      g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                  "org.freedesktop.FileManager1", "ShowFolders", g_variant_new("(^ass)", uris, ""),
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, &raw);
  error.reset(raw);
  g_object_unref(bus);
  if (!result) return std::unexpected(fmt::format("ShowFolders: {}", error_text(error.get())));
  g_variant_unref(result);
  return {};
}

std::expected<void, std::string> launch_default_for_uri(const char* uri) {
  GError* raw = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &raw);
  ErrorPtr error(raw);
  if (!ok) return std::unexpected(error_text(error.get()));
  return {};
}

// How long a folder's xdg-open may take to say that it has no way to show it.
// Its search runs many small shell commands: about a second on an idle
// machine, more than five on a busy one with two processors.
constexpr auto kXdgOpenVerdict = std::chrono::seconds(12);
constexpr auto kXdgOpenPoll = std::chrono::milliseconds(50);

// Starts xdg-open; with a `verdict` time, waits that long for it to end:
// a failing end is an error, one still running is left to a reaper.
std::expected<void, std::string> spawn_xdg_open(const std::string& argument,
                                                std::chrono::milliseconds verdict = std::chrono::milliseconds(0)) {
  // GLib wants mutable pointers and a null at the end; the strings belong to the literal and to
  // the argument, which outlive the call.
  std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(argument.c_str()), nullptr};
  GError* raw = nullptr;
  GPid pid = 0;
  // G_SPAWN_DO_NOT_REAP_CHILD keeps the process a direct child, which the waitpid calls below
  // depend on; in return, this function has to see that it is reaped.
  const gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr,
                                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL |
                                                             G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD),
                                    nullptr, nullptr, &pid, &raw);
  ErrorPtr error(raw);
  if (!ok) return std::unexpected(fmt::format("xdg-open: {}", error_text(error.get())));
  // With a verdict of 0 the loop looks once and leaves, so just a failure that is already visible
  // is reported.
  const auto end = std::chrono::steady_clock::now() + verdict;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) return std::unexpected(fmt::format("xdg-open: exit status {}", WEXITSTATUS(status)));
      return std::unexpected(std::string("xdg-open: ended by a signal"));
    }
    // A waitpid error gives no verdict either, and counts as started, like a process that is still
    // running.
    if (done < 0 || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(kXdgOpenPoll);
  }
  // Blocks in a thread of its own until the process ends, so that it doesn't stay a zombie; the
  // pid is copied because this function may return first.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace

std::string file_uri_of(const std::filesystem::path& path) {
  GError* raw = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &raw);
  ErrorPtr error(raw);
  // A relative path ends here, for GLib makes URIs of absolute paths only; its error text is
  // dropped.
  if (!uri) return {};
  std::string out(uri);
  g_free(uri);
  return out;
}

std::expected<void, std::string> GioOpener::show_folder(const std::filesystem::path& folder) {
  const std::string uri = file_uri_of(folder);
  if (uri.empty()) return std::unexpected(fmt::format("show folder '{}': not an absolute path", folder.string()));
  auto shown = show_through_file_manager(uri, dbus_timeout_);
  if (shown) return shown;
  auto launched = launch_default_for_uri(uri.c_str());
  if (launched) return launched;
  auto spawned = spawn_xdg_open(folder.string(), kXdgOpenVerdict);
  if (spawned) return spawned;
  return std::unexpected(fmt::format("show folder '{}': no file manager answered ({}; {}; {})", folder.string(),
                                     shown.error(), launched.error(), spawned.error()));
}

std::expected<void, std::string> GioOpener::open_uri(std::string_view uri) {
  // The view may not end in a null character, which GLib's C string needs.
  const std::string text(uri);
  return launch_default_for_uri(text.c_str());
}

std::expected<std::unique_ptr<EditorProcess>, std::string> GioOpener::open_file(const std::filesystem::path& file) {
  const std::string uri = file_uri_of(file);
  if (uri.empty()) return std::unexpected(fmt::format("open file '{}': not an absolute path", file.string()));
  auto launched = launch_default_for_uri(uri.c_str());
  // Null is a success here: the application was started, but there is no process of it to wait
  // for.
  if (launched) return nullptr;
  auto spawned = spawn_xdg_open(file.string());
  if (spawned) return nullptr;
  return std::unexpected(fmt::format("{}; {}", launched.error(), spawned.error()));
}

}  // namespace qs
