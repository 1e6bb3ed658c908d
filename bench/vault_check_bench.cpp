// The integrity check of a vault on two locations that authenticates every
// byte of every copy, against `sha256sum` over the same files:
//
//   measured: repair_vault_integrity over a clean vault (the MASTER drive's
//     key file opened, the catalogue read, both stores listed, every node
//     opened and its id compared, every blob's tag verified over all its
//     bytes under its file's key, the two locations on a thread each, one
//     progress event per object to a sink that only counts them);
//   baseline: `sha256sum` given every file of both stores, in the order the
//     check reads them (the first location's nodes and blobs, then the
//     second's), one process per 2,000 files, one after another, its output
//     thrown away.
//
// Two vaults: L files of B bytes each (default 1,000 of 1 MiB: 1 GiB of
// content, 2 GiB of copies), and S small files of 1 KiB (default 10,000).
// Both passes run from the page cache (a warm-up pass of each first) and
// alternate; the median of each is kept. Usage: vault_check_bench [large
// files (1000)] [large file MiB (1)] [small files (10000)] [rounds (3)].
// Target ratio <= 1.5 for the large vault; the small vault's ratio is
// printed beside it.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/memory_secret_store.hpp"
#include "state/app.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/check/integrity_repair.hpp"
#include "vault_bench_files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qs::bench::die;
using qs::bench::median;
using qs::bench::seconds_since;

constexpr std::uint64_t kPadLen = 64 * 1024;

// One sha256sum over the files; `files` keeps its argument list within the
// system's limit.
void sha256sum_of(std::span<const fs::path> files) {
  std::vector<std::string> args{"sha256sum", "--"};
  for (const auto& f : files) args.push_back(f.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("spawn sha256sum", std::strerror(rc));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("sha256sum", "did not succeed");
}

// The files in order, by sha256sum processes of at most 2,000 files each.
double sha256sum_all(const std::vector<fs::path>& files) {
  constexpr std::size_t kPerProcess = 2'000;
  const auto t0 = Clock::now();
  for (std::size_t at = 0; at < files.size(); at += kPerProcess)
    sha256sum_of(std::span(files).subspan(at, std::min(kPerProcess, files.size() - at)));
  return seconds_since(t0);
}

struct Figures {
  double check = 0;
  double baseline = 0;
  std::size_t files = 0;
};

Figures measure(const fs::path& root, int files, std::size_t payload, int rounds) {
  qs::bench::CheckedVault vault(root, files, payload, kPadLen);
  const std::uint64_t id = vault.id;
  const std::vector<fs::path>& all = vault.all;
  const qs::App& app = vault.app;
  const std::uint64_t objects = 2 * static_cast<std::uint64_t>(files) + 1;
  auto check = [&] {
    const std::uint64_t before = vault.sink.count();
    const auto t0 = Clock::now();
    // As the command does: the key file opened once for the run.
    qs::DriveKey master = qs::open_drive_key(vault.drive, vault.pad_keys);
    const qs::IntegrityRunResult result = qs::repair_vault_integrity(app, &master, id, "bench");
    const double s = seconds_since(t0);
    if (!result.ok || result.had_repairs || !result.summaries.empty() || result.internal_error)
      die("integrity check", "the clean vault did not check clean");
    if (vault.sink.count() - before != objects) die("integrity check", "one progress event per object expected");
    return s;
  };

  (void)sha256sum_all(all);  // warm-up: both passes read from the page cache
  (void)check();
  std::vector<double> check_s, sum_s;
  for (int r = 0; r < rounds; ++r) {
    check_s.push_back(check());
    sum_s.push_back(sha256sum_all(all));
  }
  return {median(check_s), median(sum_s), all.size()};
}

void report(const char* what, const Figures& f, const char* target) {
  std::printf("  %s: %zu files\n", what, f.files);
  std::printf("    repair_vault_integrity (clean):  %8.3f s\n", f.check);
  std::printf("    sha256sum over the same files:   %8.3f s\n", f.baseline);
  std::printf("    ratio check / sha256sum:         %8.3f  (%s)\n", f.check / f.baseline, target);
}

}  // namespace

int main(int argc, char** argv) {
  const int large = argc > 1 ? std::atoi(argv[1]) : 1'000;
  const int large_mib = argc > 2 ? std::atoi(argv[2]) : 1;
  const int small = argc > 3 ? std::atoi(argv[3]) : 10'000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
  if (large <= 0 || large_mib <= 0 || small <= 0 || rounds <= 0)
    die("usage", "vault_check_bench [large files] [large file MiB] [small files] [rounds]");

  std::string tmpl = (fs::temp_directory_path() / "qs-check-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp", "failed");
  const fs::path root = tmpl;
  const Figures big = measure(root / "large", large, static_cast<std::size_t>(large_mib) << 20, rounds);
  const Figures many = measure(root / "small", small, 1024, rounds);
  std::error_code ec;
  fs::remove_all(root, ec);

  std::printf("vault_check_bench: two vaults on 2 locations each, median of %d rounds\n", rounds);
  report(fmt::format("{} files of {} MiB", large, large_mib).c_str(), big, "target <= 1.5");
  report(fmt::format("{} files of 1 KiB", small).c_str(), many, "printed beside it");
  return 0;
}
