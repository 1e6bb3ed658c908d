#pragma once
// A bind mount that only one child process sees, for tests of walks over a
// folder mounted inside itself.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace qs::test {

// Runs `body` in a child process with a mount namespace of its own, in
// which `source` is bind-mounted on `target`; the child's exit status, or
// nothing when no such namespace can be made here (not root, no namespaces).
inline std::optional<int> run_with_bind_mount(const std::filesystem::path& source, const std::filesystem::path& target,
                                              const std::function<int()>& body) {
  constexpr int kNoNamespace = 77;
  if (::geteuid() != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(kNoNamespace);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == kNoNamespace)
    return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace qs::test
