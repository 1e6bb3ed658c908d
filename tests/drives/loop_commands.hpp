#pragma once
// Running the system tools of the root-only loop-device tests (mkfs, losetup,
// mount) without a shell, and undoing each set-up step at the end of scope.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace qs::test {

struct CommandResult {
  bool started = false;
  int status = -1;  // the exit status when it exited normally
  std::string output;
  bool ok() const { return started && status == 0; }
};

// Runs a program found on PATH with these arguments (no shell), standard
// output and standard error together.
inline CommandResult run_command(const std::vector<std::string>& args) {
  CommandResult r;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    r.output = args[0] + ": " + std::string(std::strerror(spawned));
    return r;
  }
  r.started = true;
  std::array<char, 4096> buf{};
  for (ssize_t n; (n = ::read(pipe_fds[0], buf.data(), buf.size())) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    r.output.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return r;
}

// Undoes one step of the set-up at the end of scope, unless already undone.
class Undo {
 public:
  Undo() = default;
  explicit Undo(std::vector<std::string> command) : command_(std::move(command)) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() { now(); }
  void arm(std::vector<std::string> command) { command_ = std::move(command); }
  // Runs the undo command now; its failure is the result.
  CommandResult now() {
    if (command_.empty()) return {true, 0, {}};
    auto r = run_command(command_);
    command_.clear();
    return r;
  }

 private:
  std::vector<std::string> command_;
};

}  // namespace qs::test
