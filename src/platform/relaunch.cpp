#include "platform/relaunch.hpp"

#include <glib.h>
#include <system_error>

#include <fmt/format.h>

namespace qs {

LaunchCommand current_launch_command(int argc, char** argv) {
  LaunchCommand command;
  for (int i = 0; i < argc; ++i) command.argv.emplace_back(argv[i]);
  std::error_code ec;
  command.executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || command.executable.empty()) {
    const std::string arg0 = argc > 0 ? argv[0] : "quillstave";
    command.executable = std::filesystem::absolute(arg0, ec);
  }
  if (command.argv.empty()) command.argv.push_back(command.executable.string());
  return command;
}

std::expected<void, std::string> SpawnRelauncher::relaunch(const LaunchCommand& command) {
  const std::string file = command.executable.string();
  // G_SPAWN_FILE_AND_ARGV_ZERO: the first element is the file to run, the
  // rest is the argument vector with argv[0] as it was.
  std::vector<char*> argv{const_cast<char*>(file.c_str())};
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib detaches the child from us.
  const gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr, static_cast<GSpawnFlags>(G_SPAWN_FILE_AND_ARGV_ZERO),
                                    nullptr, nullptr, nullptr, &error);
  if (!ok) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(fmt::format("relaunch '{}': {}", command.executable.string(), text));
  }
  return {};
}

}  // namespace qs
