#pragma once
// Starting the program again: after an update has replaced its executable,
// the new executable is started with the arguments this process was started
// with, and this process ends.
//
// Two services share this interface:
//   - SpawnRelauncher: starts the executable as a new process (no shell,
//     descriptors other than the standard three closed, not waited for);
//   - RecordingRelauncher: keeps the requests, for tests.

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace qs {

// The executable and the arguments of a start of the program.
struct LaunchCommand {
  // Absolute; the path the program was started from, not where the running
  // image lives now (an update renames a new file over it).
  std::filesystem::path executable;
  // argv[0] first.
  std::vector<std::string> argv;
};

// This process's command, read once at start-up, before anything can have
// replaced the executable (/proc/self/exe, else argv[0] made absolute).
LaunchCommand current_launch_command(int argc, char** argv);

class Relauncher {
 public:
  virtual ~Relauncher() = default;
  // Starts the program again; the caller then ends this process.
  virtual std::expected<void, std::string> relaunch(const LaunchCommand& command) = 0;
};

class SpawnRelauncher final : public Relauncher {
 public:
  std::expected<void, std::string> relaunch(const LaunchCommand& command) override;
};

class RecordingRelauncher final : public Relauncher {
 public:
  std::expected<void, std::string> relaunch(const LaunchCommand& command) override {
    std::lock_guard lock(mutex_);
    launched_.push_back(command);
    return {};
  }
  std::vector<LaunchCommand> launched() const {
    std::lock_guard lock(mutex_);
    return launched_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LaunchCommand> launched_;
};

}  // namespace qs
