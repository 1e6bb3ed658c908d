// Import into a vault on two locations and decryption out of it, each
// against plain copies of the same bytes in the same run:
//
//   1. import_into_vault of one large file (256 MiB) vs `cp` of it to two
//      places; the import runs in a child process, whose peak resident set
//      (getrusage ru_maxrss) is printed too. Target ratio <= 1.5, peak RSS
//      <= 64 MiB.
//   2. decrypt_vault_objects of that file vs one `cp` of it. Target <= 1.3.
//   3. import_into_vault of a folder of 1,000 files of 4 KiB vs copying
//      each to two places. Target <= 2.5.
//
// Fair baselines: our writers flush every temporary to the device before
// its rename (fdatasync) and then the folder, so each baseline copy is
// flushed likewise: after `cp`, an fdatasync of each copy; in 3, each copy
// written to an exclusive temporary, fdatasync'ed, renamed and its folder
// fsync'ed. Every pass reads its source from the page cache (one warm-up
// read first). Baseline and measured passes alternate, after one pass of
// each that is not counted (on a virtual machine, the first writes into
// memory the guest has not touched yet cost several times more); the median
// of each is kept.
//
// Usage: vault_import_bench [large MiB (256)] [small files (1000)] [rounds (3)]

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "crypto/random.hpp"
#include "key_pad/drive_keys.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_log.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault_bench_files.hpp"
#include "vault_ops/import_walk.hpp"
#include "vault_ops/vault_decrypt.hpp"
#include "vault_ops/vault_tree.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qs::bench::die;
using qs::bench::write_file;
using Clock = std::chrono::steady_clock;
using qs::bench::median;
using qs::bench::seconds_since;

constexpr std::uint64_t kPadLen = 64 * 1024;
constexpr std::size_t kMiB = std::size_t{1} << 20;

void flush_file(const fs::path& path) {
  auto fd = qs::open_fd(path, O_RDONLY);
  if (!fd || ::fdatasync(fd->get()) != 0) die("flush", path.string());
}

void flush_folder(const fs::path& path) {
  auto fd = qs::open_fd(path, O_RDONLY | O_DIRECTORY);
  if (!fd || ::fsync(fd->get()) != 0) die("flush folder", path.string());
}

// Reads the file to its end, so that the passes read from the page cache.
void warm(const fs::path& path) {
  auto fd = qs::open_fd(path, O_RDONLY);
  if (!fd) die("open", path.string());
  std::vector<std::uint8_t> buf(kMiB);
  while (::read(fd->get(), buf.data(), buf.size()) > 0) {
  }
}

void run_cp(const fs::path& from, const fs::path& to) {
  std::string src = from.string(), dst = to.string();
  char cp[] = "cp";
  char* argv[] = {cp, src.data(), dst.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) die("spawn", "cp");
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("cp", src);
}

// The vault of one pass: new, on two new locations, so that no pass runs
// right after the removal of a previous pass's files (a file system slows
// its allocation of new inodes down for a while after many removals).
struct Bench {
  qs::AppState& state;
  qs::SecretStore& pad_keys;
  qs::DriveKey& drive;
  fs::path root;
  std::uint64_t vault = 0;
  int made = 0;

  void new_vault() {
    const std::string n = std::to_string(made++);
    const fs::path a = root / ("a-" + n), b = root / ("b-" + n);
    fs::create_directories(a);
    fs::create_directories(b);
    auto created = qs::create_vdir_vault(
        drive.file, drive.drive.log_path, "Bench",
        {{a.string(), "A", true, qs::LocationKind::Local}, {b.string(), "B", true, qs::LocationKind::Local}});
    if (!created) die("create vault", created.error().text);
    vault = created->vault_id;
  }
  void import(const fs::path& path) const {
    if (auto ok = qs::import_into_vault(state, pad_keys, vault, std::nullopt, {path.string()}); !ok)
      die("import", ok.error());
  }
};

// The import in a child process: its time and its peak resident set in KiB.
std::pair<double, long> import_in_child(const Bench& bench, const fs::path& path) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) die("fork", "failed");
  if (pid == 0) {
    auto ok = qs::import_into_vault(bench.state, bench.pad_keys, bench.vault, std::nullopt, {path.string()});
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("import", "the child failed");
  return {seconds_since(t0), usage.ru_maxrss};
}

void large_file(Bench& bench, const fs::path& root, std::size_t mib, int rounds) {
  const fs::path src = root / "src" / "large.bin";
  {
    std::vector<std::uint8_t> block(kMiB);
    qs::os_random(block);
    fs::create_directories(src.parent_path());
    auto fd = qs::open_fd(src, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!fd) die("create", src.string());
    for (std::size_t i = 0; i < mib; ++i) {
      block[0] = static_cast<std::uint8_t>(i);
      if (!qs::write_all(fd->get(), block)) die("write", src.string());
    }
    ::fdatasync(fd->get());
  }
  warm(src);
  const fs::path copies = root / "copies";
  fs::create_directories(copies);

  std::vector<double> cp2_s, import_s;
  long peak_kib = 0;
  for (int r = -1; r < rounds; ++r) {
    auto t0 = Clock::now();
    run_cp(src, copies / "one");
    run_cp(src, copies / "two");
    flush_file(copies / "one");
    flush_file(copies / "two");
    const double cp2 = seconds_since(t0);
    fs::remove(copies / "one");
    fs::remove(copies / "two");

    bench.new_vault();
    auto [s, kib] = import_in_child(bench, src);
    peak_kib = std::max(peak_kib, kib);
    if (r < 0) continue;
    cp2_s.push_back(cp2);
    import_s.push_back(s);
  }
  const double ratio = median(import_s) / median(cp2_s);
  std::printf(
      "import of %zu MiB into two locations: %.3f s, cp to two places %.3f s: ratio %.2f (target <= 1.5); "
      "peak RSS %.1f MiB (target <= 64)\n",
      mib, median(import_s), median(cp2_s), ratio, static_cast<double>(peak_kib) / 1024.0);

  // The file now stands in the vault once: decrypt it out.
  auto tree = qs::get_vault_tree(bench.state, bench.pad_keys, bench.vault);
  if (!tree || tree->size() != 1) die("tree", tree ? "not one entry" : tree.error());
  const std::string id = qs::object_id_hex(tree->front().data.file_object_id);
  for (const auto& e : fs::recursive_directory_iterator(bench.root / ("a-" + std::to_string(bench.made - 1))))
    if (e.is_regular_file()) warm(e.path());  // the blob is read from the page cache, as cp reads its source
  std::vector<double> cp1_s, decrypt_s;
  for (int r = -1; r < rounds; ++r) {
    auto t0 = Clock::now();
    run_cp(src, copies / "one");
    flush_file(copies / "one");
    const double cp1 = seconds_since(t0);
    fs::remove(copies / "one");

    const fs::path out = root / "out";
    t0 = Clock::now();
    auto results =
        qs::decrypt_vault_objects(bench.state, bench.pad_keys, bench.vault, std::vector<std::string>{id}, out.string());
    const double dec = seconds_since(t0);
    if (!results || results->size() != 1 || !results->front().ok)
      die("decrypt", results ? results->front().message.value_or("?") : results.error());
    fs::remove_all(out);
    if (r < 0) continue;
    cp1_s.push_back(cp1);
    decrypt_s.push_back(dec);
  }
  std::printf("decryption of %zu MiB out of the vault: %.3f s, one cp %.3f s: ratio %.2f (target <= 1.3)\n", mib,
              median(decrypt_s), median(cp1_s), median(decrypt_s) / median(cp1_s));
  fs::remove(src);
}

// One copy the way our writers put a file in place.
void flushed_copy(const std::vector<std::uint8_t>& bytes, const fs::path& folder, const std::string& name) {
  const fs::path tmp = folder / (".tmp." + name + ".part");
  auto fd = qs::open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) die("create", tmp.string());
  if (!qs::write_all(fd->get(), bytes) || ::fdatasync(fd->get()) != 0) die("write", tmp.string());
  (void)fd->close();
  if (::rename(tmp.c_str(), (folder / name).c_str()) != 0) die("rename", tmp.string());
  flush_folder(folder);
}

void small_files(Bench& bench, const fs::path& root, int files, int rounds) {
  const fs::path src = root / "small";
  std::vector<std::uint8_t> bytes(4096);
  for (int i = 0; i < files; ++i) {
    qs::os_random(bytes);
    write_file(src / ("file-" + std::to_string(i) + ".txt"), bytes);
  }
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(src)) names.push_back(e.path());
  for (const auto& p : names) warm(p);

  std::vector<double> copy_s, import_s;
  for (int r = -1; r < rounds; ++r) {
    const std::string n = std::to_string(r + 1);
    const std::vector<fs::path> places = {root / ("place-a-" + n), root / ("place-b-" + n)};
    for (const auto& p : places) fs::create_directories(p);
    auto t0 = Clock::now();
    std::vector<std::uint8_t> buf(4096);
    for (const fs::path& p : names) {
      auto fd = qs::open_fd(p, O_RDONLY);
      if (!fd || !qs::read_exact(fd->get(), buf)) die("read", p.string());
      for (const auto& place : places) flushed_copy(buf, place, p.filename().string());
    }
    const double copies = seconds_since(t0);

    bench.new_vault();
    t0 = Clock::now();
    bench.import(src);
    if (r < 0) continue;
    copy_s.push_back(copies);
    import_s.push_back(seconds_since(t0));
  }
  std::printf(
      "import of %d files of 4 KiB into two locations: %.3f s, copies to two places %.3f s: ratio %.2f "
      "(target <= 2.5)\n",
      files, median(import_s), median(copy_s), median(import_s) / median(copy_s));
}

}  // namespace

int main(int argc, char** argv) {
  const auto mib = static_cast<std::size_t>(argc > 1 ? std::atoll(argv[1]) : 256);
  const int files = argc > 2 ? std::atoi(argv[2]) : 1'000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (mib == 0 || files <= 0 || rounds <= 0) die("usage", "vault_import_bench [large MiB] [small files] [rounds]");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::string tmpl = (fs::temp_directory_path() / "qs-import-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp", "failed");
  const fs::path root = tmpl;
  fs::create_directories(root / "drive");
  const qs::DongleRecord drive = qs::bench::write_master_drive(root / "drive", kPadLen);
  qs::MemorySecretStore pad_keys;  // the key file is plain: never asked
  qs::DriveKey drive_key = qs::open_drive_key(drive, pad_keys);
  auto state = qs::new_app_state();
  (void)state->dongles.write([&](std::vector<qs::DongleRecord>& l) { l = {drive}; });
  Bench bench{*state, pad_keys, drive_key, root};

  large_file(bench, root, mib, rounds);
  small_files(bench, root, files, rounds);
  fs::remove_all(root);
  return 0;
}
