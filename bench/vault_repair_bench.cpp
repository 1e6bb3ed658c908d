// The integrity check of a clean vault on two locations, against reading
// every one of its files once in the same run:
//
//   measured: repair_vault_integrity over the vault (its MASTER drive's key
//     file opened, the catalogue read, n, o and sys made sure of, both stores
//     listed without following links, every node opened under the keys of
//     the pad's tail, every blob authenticated under its file's key, one
//     progress event per object to a sink that only counts them);
//   baseline: per file of both stores, from a list made beforehand, open,
//     fstat, one read of the whole file into a buffer, close.
//
// The vault holds F files (a file node and its blob each) and the root
// folder node, mirrored at both locations: 4F + 2 files. Both passes run
// from the page cache (one warm-up pass first) and alternate; the median of
// each is kept. Usage: vault_repair_bench [files (2000)] [blob payload
// bytes (1024)] [rounds (5)]. Target ratio <= 2.0.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "crypto/random.hpp"
#include "key_pad/drive_keys.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_log.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/check/integrity_repair.hpp"
#include "vault/objects/stage1_blob.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault_bench_files.hpp"

namespace {

namespace fs = std::filesystem;
using qs::bench::die;
using Clock = std::chrono::steady_clock;
using qs::bench::median;
using qs::bench::seconds_since;

constexpr std::uint64_t kPadLen = 64 * 1024;

double read_every_file(const std::vector<fs::path>& files, std::vector<std::uint8_t>& buffer) {
  std::uint64_t total = 0;
  const auto t0 = Clock::now();
  for (const auto& p : files) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open", p.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0) die("fstat", p.string());
    const auto size = static_cast<std::size_t>(st.st_size);
    if (buffer.size() < size) buffer.resize(size);
    if (::read(fd, buffer.data(), size) != static_cast<ssize_t>(size)) die("read", p.string());
    total += size;
    ::close(fd);
  }
  const double s = seconds_since(t0);
  if (total == 0) die("read", "nothing read");
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 2'000;
  const std::size_t payload = argc > 2 ? static_cast<std::size_t>(std::atoll(argv[2])) : 1024;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (files <= 0 || rounds <= 0) die("usage", "vault_repair_bench [files] [blob payload bytes] [rounds]");

  std::string tmpl = (fs::temp_directory_path() / "qs-repair-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp", "failed");
  const fs::path root = tmpl;
  qs::bench::CheckedVault vault(root, files, payload, kPadLen);
  const std::uint64_t id = vault.id;
  const std::vector<fs::path>& all = vault.all;
  const qs::App& app = vault.app;
  const std::uint64_t objects = 2 * static_cast<std::uint64_t>(files) + 1;

  std::vector<std::uint8_t> buffer;
  (void)read_every_file(all, buffer);  // warm-up: both passes read from the page cache
  std::vector<double> check_s, read_s;
  for (int r = 0; r < rounds; ++r) {
    const std::uint64_t before = vault.sink.count();
    const auto t0 = Clock::now();
    // As the command does: the key file opened once for the run.
    qs::DriveKey master = qs::open_drive_key(vault.drive, vault.pad_keys);
    const qs::IntegrityRunResult result = qs::repair_vault_integrity(app, &master, id, "bench");
    check_s.push_back(seconds_since(t0));
    if (!result.ok || result.had_repairs || !result.summaries.empty() || result.internal_error)
      die("integrity check", "the clean vault did not check clean");
    if (vault.sink.count() - before != objects) die("integrity check", "one progress event per object expected");
    read_s.push_back(read_every_file(all, buffer));
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  const double c = median(check_s), p = median(read_s);
  std::printf(
      "vault_repair_bench: %d files (node and %zu-byte blob each) and the root node on 2 locations: %zu files, "
      "median of %d rounds\n",
      files, payload, all.size(), rounds);
  std::printf("  repair_vault_integrity (clean):    %8.3f s  (%6.2f us/file)\n", c,
              c * 1e6 / static_cast<double>(all.size()));
  std::printf("  open-fstat-read-close every file:  %8.3f s  (%6.2f us/file)\n", p,
              p * 1e6 / static_cast<double>(all.size()));
  std::printf("  ratio check / read:                %8.3f  (target <= 2.0)\n", c / p);
  return 0;
}
