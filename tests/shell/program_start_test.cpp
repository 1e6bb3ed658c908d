// The program's start-up failures end it with exit code 101 and a line on
// standard error, before any window exists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

// POSIX leaves it to the program to declare this variable; it supplies the environment that each
// started program inherits before the changes.
extern char** environ;

namespace qs {
namespace {

struct Outcome {
  // Stays -1 when the program could not be started or was ended by a signal, so neither can be
  // mistaken for an exit code.
  int exit_code = -1;
  std::string stderr_text;
};

// Runs the program with the environment changed as given (an empty value unsets).
Outcome start_program(const std::map<std::string, std::string>& changes, std::vector<std::string> args = {}) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Split at the first "=" only, as values may contain more: "A=b=c" gives the key A and the
    // value "b=c".
    env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v.empty())
      env.erase(k);
    else
      env[k] = v;
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into the strings of env_text, so that vector must be complete before this
  // loop and stay unchanged until the spawn. The same holds for args, which is why the program
  // path is inserted first.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  args.insert(args.begin(), QS_PROGRAM_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int err[2];
  // With close-on-exec the child keeps just the duplicate on its standard error, which dup2 leaves
  // open. A stray copy of the write end would keep the read loop below from ever seeing the end.
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  Outcome out;
  char buf[4096];
  // Reads to the end before waiting, since a child blocked on a full pipe would never exit. The
  // parent's own write end has to be closed by now for the end to arrive.
  for (ssize_t n; spawned == 0 && (n = ::read(err[0], buf, sizeof buf)) > 0;)
    out.stderr_text.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  if (spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  return out;
}

TEST(ProgramStart, WithoutADisplayTheProgramEndsWith101) {
  const Outcome out = start_program({{"DISPLAY", ""},
                                     {"WAYLAND_DISPLAY", ""},
                                     {"QUILLSTAVE_TEST_VOLUMES", "/nonexistent"},
                                     {"QUILLSTAVE_SECRET_STORE", "file"}});
  EXPECT_EQ(out.exit_code, 101);
  EXPECT_NE(out.stderr_text.find("an error occurred while running the application"), std::string::npos)
      << out.stderr_text;
}

TEST(ProgramStart, ServicesThatCannotBeSetUpEndTheProgramWith101) {
  const Outcome out =
      start_program({{"QUILLSTAVE_SECRET_STORE", "bogus"}, {"QUILLSTAVE_TEST_VOLUMES", "/nonexistent"}});
  EXPECT_EQ(out.exit_code, 101);
  EXPECT_NE(out.stderr_text.find("bogus"), std::string::npos) << out.stderr_text;
}

TEST(ProgramStart, AnUnreadableDialogScriptEndsTheProgramWith101) {
  test::TempDir dir;
  // The temporary directory is new and empty, so the script path is sure not to exist, and the
  // error has to name it.
  const Outcome out = start_program({{"QUILLSTAVE_TEST_DIALOGS", (dir / "missing.json").string()},
                                     {"QUILLSTAVE_TEST_VOLUMES", "/nonexistent"},
                                     {"QUILLSTAVE_SECRET_STORE", "file"}});
  EXPECT_EQ(out.exit_code, 101);
  EXPECT_NE(out.stderr_text.find("missing.json"), std::string::npos) << out.stderr_text;
}

}  // namespace
}  // namespace qs
