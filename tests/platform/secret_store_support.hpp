#pragma once
// Helpers of the secret-store tests: checks that print an error's kind and text
// (never a value's bytes), the keyring that scripts/test promises, and runs of
// this test binary in a child process with another environment.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/secret_store.hpp"

extern char** environ;

namespace qs::test {

// The result failed with this kind.
template <class T>
testing::AssertionResult fails_with(const SecretStoreResult<T>& result, SecretStoreErrorKind kind) {
  if (result) return testing::AssertionFailure() << "succeeded, expected " << secret_store_error_kind_name(kind);
  if (result.error().kind != kind)
    return testing::AssertionFailure() << "failed as " << secret_store_error_kind_name(result.error().kind)
                                       << ", expected " << secret_store_error_kind_name(kind) << ": "
                                       << result.error().text;
  return testing::AssertionSuccess();
}

template <class T>
testing::AssertionResult succeeds(const SecretStoreResult<T>& result) {
  if (result) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "failed as " << secret_store_error_kind_name(result.error().kind) << ": "
                                     << result.error().text;
}

// The value loads and equals `expected` (compared without printing either).
inline testing::AssertionResult holds(SecretStore& store, const std::string& name, const SecretBytes& expected) {
  auto loaded = store.load(name);
  if (!loaded) return succeeds(loaded);
  if (!(*loaded == expected))
    return testing::AssertionFailure() << "'" << name << "' holds other bytes (" << loaded->size()
                                       << " bytes, expected " << expected.size() << ")";
  return testing::AssertionSuccess();
}

inline SecretBytes bytes_of(std::initializer_list<std::uint8_t> list) {
  const std::vector<std::uint8_t> v(list);
  return SecretBytes(std::span<const std::uint8_t>(v));
}

// scripts/test runs the suite inside a private bus with an unlocked
// gnome-keyring and sets QS_TEST_KEYRING=1; tests that need it then fail when
// it is unreachable. By hand, outside scripts/test, they are skipped.
inline bool test_keyring_promised() {
  const char* v = std::getenv("QS_TEST_KEYRING");
  return v && std::string(v) == "1";
}
inline constexpr const char* kNoKeyringSkip =
    "no test keyring: run scripts/test, which provides a private gnome-keyring";

// Child runs: a DISABLED_ test of this binary, run alone with an environment
// marker; the test skips itself when the marker is absent.
inline constexpr const char* kChildVariable = "QS_SECRET_STORE_CHILD";

inline bool is_child(const char* role) {
  const char* v = std::getenv(kChildVariable);
  return v && std::string(v) == role;
}

struct ChildRun {
  int exit_code = -1;
  std::string output;
};

// Runs `test` (Suite.DISABLED_Name) of this binary with kChildVariable=role and
// the given changes to the environment (nullopt unsets), behind `wrapper`
// (for example {"dbus-run-session", "--"}). Standard output and error are
// collected together.
inline ChildRun run_child_test(const std::string& test, const std::string& role,
                               const std::map<std::string, std::optional<std::string>>& env_changes = {},
                               const std::vector<std::string>& wrapper = {}) {
  std::map<std::string, std::optional<std::string>> changes = env_changes;
  changes[kChildVariable] = role;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [key, value] : changes)
    if (value) env.push_back(key + "=" + *value);

  std::vector<std::string> args = wrapper;
  args.push_back("/proc/self/exe");
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) args.back().assign(self, static_cast<std::size_t>(n));
  args.push_back("--gtest_filter=" + test);
  args.push_back("--gtest_also_run_disabled_tests");

  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildRun run;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], buf, sizeof buf)) > 0 || (got < 0 && errno == EINTR))
      if (got > 0) run.output.append(buf, static_cast<std::size_t>(got));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  } else {
    run.output = "spawn failed: " + std::to_string(rc);
  }
  ::close(pipe_fds[0]);
  return run;
}

// The child ran the test and it passed (not skipped, not filtered away).
inline testing::AssertionResult child_passed(const ChildRun& run, const std::string& test) {
  const bool ok = run.exit_code == 0 && run.output.find("[       OK ] " + test) != std::string::npos &&
                  run.output.find("[  SKIPPED ]") == std::string::npos;
  if (ok) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "child exit " << run.exit_code << ", output:\n" << run.output;
}

}  // namespace qs::test
