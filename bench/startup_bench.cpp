// Start-up: the time from starting the program to its page having loaded,
// against a bare WebKitGTK window loading the same page from disk, measured
// in turns in the same run (the baseline is bare_webview).
//
//   xvfb-run -a build/release/bench/startup_bench [RUNS]
//
// Prints each median and the ratio program / bare window (target <= 1.2),
// and the program's median in seconds (target <= 1.2 s). Needs a display.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts argv with stdout on a pipe and returns the seconds until it printed
// "ready"; a negative value when it didn't within a minute.
double seconds_to_ready(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  double elapsed = -1;
  if (spawned == 0) {
    std::string seen;
    char buf[256];
    while (seen.find("ready") == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      const auto left = std::chrono::seconds(60) - (Clock::now() - start);
      if (left <= Clock::duration::zero() ||
          ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count())) <= 0)
        break;
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    if (seen.find("ready") != std::string::npos) elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(out[0]);
  return elapsed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "startup_bench: needs a display (run it under xvfb-run -a)\n");
    return 2;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path here = fs::canonical("/proc/self/exe").parent_path();
  const std::string program = (here.parent_path() / "quillstave").string();
  const std::string bare = (here / "bare_webview").string();
  const std::string page = "file://" + fs::path(QS_PAGE_TREE).string() + "/index.html";

  // A home of the benchmark's own: nothing of the user's is read or kept.
  char home_template[] = "/tmp/qs-startup-XXXXXX";
  const fs::path home = ::mkdtemp(home_template);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("QUILLSTAVE_TEST_VOLUMES", "", 1);
  ::setenv("QUILLSTAVE_SECRET_STORE", "file", 1);
  ::setenv("QUILLSTAVE_DEMO_ROOT", (home / "demo").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  // One run of each first, unmeasured: the caches of the system warm up.
  seconds_to_ready({bare, page});
  seconds_to_ready({program, "--startup-probe"});
  std::vector<double> bare_times, program_times;
  for (int i = 0; i < runs; ++i) {
    const double b = seconds_to_ready({bare, page});
    const double p = seconds_to_ready({program, "--startup-probe"});
    if (b < 0 || p < 0) {
      std::fprintf(stderr, "startup_bench: a run did not get ready (bare %.3f s, program %.3f s)\n", b, p);
      fs::remove_all(home);
      return 1;
    }
    bare_times.push_back(b);
    program_times.push_back(p);
  }
  fs::remove_all(home);
  const double bare_median = median(bare_times), program_median = median(program_times);
  std::printf("startup: bare WebKitGTK window %.3f s, quillstave %.3f s (medians of %d runs)\n", bare_median,
              program_median, runs);
  std::printf("startup ratio quillstave / bare window: %.2f (target <= 1.2)\n", program_median / bare_median);
  std::printf("startup absolute: %.3f s (target <= 1.2 s)\n", program_median);
  return 0;
}
