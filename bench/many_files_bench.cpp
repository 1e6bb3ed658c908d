// Many small files, on the work disk and in tmpfs, on the processors this
// process may use and then on the first two of them, each against a
// baseline measured in the same run on the same bytes:
//
//   1. import_into_vault of a folder of 10,000 files of 1 to 64 KiB (two
//      subfolders) into a vault on two locations, vs one thread copying the
//      same tree to two places: each folder made, each file created,
//      written and fdatasync'ed, then each folder fsync'ed once. Target <= 1.0
//      on the work disk, <= 2.0 in tmpfs.
//   2. repair_vault_missing of that vault with the second location's n/ and
//      o/ gone (20,003 files to restore: 10,000 blobs, 10,000 file nodes,
//      two folder nodes and the root) vs `rsync -a` of the first location's
//      n/ and o/ to a new folder followed by a flush of what it wrote (every
//      file fdatasync'ed, every folder fsync'ed, in one thread). Target <= 1.5.
//
// Baseline and measured passes alternate, after one pass of each that is not
// counted; the median of each is kept. The sources are read from the page
// cache. On a loaded machine both sides wait alike: the load average is
// printed with each figure.
//
// Usage: many_files_bench [files (10000)] [rounds (3)] [disk|tmpfs|both (both)]
//                         [all|two|both (both): the processors]

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "crypto/random.hpp"
#include "key_pad/drive_keys.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/check/missing_repair.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault_bench_files.hpp"
#include "vault_ops/import_walk.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qs::bench::die;
using qs::bench::median;
using qs::bench::seconds_since;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPadLen = 64 * 1024;
constexpr int kSubfolders = 2;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

void fsync_path(const fs::path& path, int flags) {
  auto fd = qs::open_fd(path, flags);
  if (!fd || ::fsync(fd->get()) != 0) die("flush", path.string());
}

// The source tree: kSubfolders folders of files of 1 to 64 KiB.
std::vector<fs::path> write_sources(const fs::path& top, int files) {
  std::vector<fs::path> out;
  std::vector<std::uint8_t> bytes(64 * 1024);
  for (int i = 0; i < files; ++i) {
    const std::size_t size = 1024 + qs::random_below(63 * 1024 + 1);
    qs::os_random(std::span(bytes).first(size));
    const fs::path p = top / ("folder-" + std::to_string(i % kSubfolders)) / ("file-" + std::to_string(i) + ".dat");
    qs::bench::write_file(p, std::span(bytes).first(size));
    out.push_back(p);
  }
  return out;
}

// One thread: every folder made, every file copied to each place and
// fdatasync'ed, then every folder fsync'ed once.
void copy_to_places(const fs::path& src_top, const std::vector<fs::path>& files, const std::vector<fs::path>& places) {
  std::vector<std::uint8_t> buf(64 * 1024);
  for (const fs::path& place : places)
    for (int f = 0; f < kSubfolders; ++f) fs::create_directories(place / ("folder-" + std::to_string(f)));
  for (const fs::path& p : files) {
    auto in = qs::open_fd(p, O_RDONLY);
    if (!in) die("open", p.string());
    const ssize_t n = ::read(in->get(), buf.data(), buf.size());
    if (n < 0) die("read", p.string());
    const fs::path rel = fs::relative(p, src_top);
    for (const fs::path& place : places) {
      const fs::path to = place / rel;
      auto out = qs::open_fd(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (!out || !qs::write_all(out->get(), std::span(buf).first(static_cast<std::size_t>(n))) ||
          ::fdatasync(out->get()) != 0)
        die("write", to.string());
    }
  }
  for (const fs::path& place : places) {
    for (int f = 0; f < kSubfolders; ++f) fsync_path(place / ("folder-" + std::to_string(f)), O_RDONLY | O_DIRECTORY);
    fsync_path(place, O_RDONLY | O_DIRECTORY);
    fsync_path(place.parent_path(), O_RDONLY | O_DIRECTORY);
  }
}

void run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) die("spawn", args[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("run", args[0]);
}

// fdatasync of every file and fsync of every folder below `top` (and top).
void flush_tree(const fs::path& top) {
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    if (e.is_directory())
      fsync_path(e.path(), O_RDONLY | O_DIRECTORY);
    else {
      auto fd = qs::open_fd(e.path(), O_RDONLY);
      if (!fd || ::fdatasync(fd->get()) != 0) die("flush", e.path().string());
    }
  }
  fsync_path(top, O_RDONLY | O_DIRECTORY);
}

std::size_t count_files(const fs::path& top) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(top))
    if (e.is_regular_file()) ++n;
  return n;
}

struct Setup {
  qs::AppState& state;
  qs::SecretStore& pad_keys;
  qs::DriveKey& drive;
};

struct Vault {
  std::uint64_t id = 0;
  fs::path a, b;  // the vault folders of its two locations
};

Vault new_vault(const Setup& s, const fs::path& root, const std::string& name) {
  const fs::path a = root / ("a-" + name), b = root / ("b-" + name);
  fs::create_directories(a);
  fs::create_directories(b);
  auto created = qs::create_vdir_vault(
      s.drive.file, s.drive.drive.log_path, "Bench",
      {{a.string(), "A", true, qs::LocationKind::Local}, {b.string(), "B", true, qs::LocationKind::Local}});
  if (!created) die("create vault", created.error().text);
  return {created->vault_id, qs::vault_folder(a, created->vault_id), qs::vault_folder(b, created->vault_id)};
}

void import_tree(const Setup& s, const Vault& v, const fs::path& top) {
  if (auto ok = qs::import_into_vault(s.state, s.pad_keys, v.id, std::nullopt, {top.string()}); !ok)
    die("import", ok.error());
}

void one_place(const Setup& s, const std::string& where, const fs::path& root, const std::string& cpus, int files,
               int rounds, double import_target) {
  const fs::path src = root / "src" / "tree";
  const std::vector<fs::path> sources = write_sources(src, files);
  std::vector<std::uint8_t> sink(64 * 1024);
  for (const fs::path& p : sources) {  // into the page cache
    auto fd = qs::open_fd(p, O_RDONLY);
    if (fd) (void)!::read(fd->get(), sink.data(), sink.size());
  }

  std::vector<double> copy_s, import_s;
  Vault last;
  for (int r = -1; r < rounds; ++r) {
    const std::string n = std::to_string(r + 1);
    auto t0 = Clock::now();
    copy_to_places(src, sources, {root / ("copy-a-" + n) / "tree", root / ("copy-b-" + n) / "tree"});
    const double copy = seconds_since(t0);
    last = new_vault(s, root, "i" + n);
    t0 = Clock::now();
    import_tree(s, last, src);
    const double imp = seconds_since(t0);
    if (r < 0) continue;
    copy_s.push_back(copy);
    import_s.push_back(imp);
  }
  std::printf(
      "%s, %s: import of %d files of 1-64 KiB into two locations %.3f s, one-thread flushed copy to two places "
      "%.3f s: ratio %.2f (target <= %.1f; load %s)\n",
      where.c_str(), cpus.c_str(), files, median(import_s), median(copy_s), median(import_s) / median(copy_s),
      import_target, load_average().c_str());

  // The last import's vault: its second location loses n/ and o/.
  std::vector<double> rsync_s, repair_s;
  std::size_t restored = 0;
  for (int r = -1; r < rounds; ++r) {
    const fs::path dst = root / ("rsync-" + std::to_string(r + 1));
    fs::create_directories(dst);
    auto t0 = Clock::now();
    run_tool({"rsync", "-a", (last.a / "n").string(), (last.a / "o").string(), dst.string()});
    flush_tree(dst);
    const double rs = seconds_since(t0);
    restored = count_files(dst);
    fs::remove_all(dst);

    fs::remove_all(last.b / "n");
    fs::remove_all(last.b / "o");
    t0 = Clock::now();
    auto repaired = qs::repair_vault_missing(&s.drive, last.id);
    const double rep = seconds_since(t0);
    if (!repaired.ok) die("repair", repaired.summaries.empty() ? "failed" : repaired.summaries.back());
    if (r < 0) continue;
    rsync_s.push_back(rs);
    repair_s.push_back(rep);
  }
  std::printf(
      "%s, %s: repair of %zu missing files at one location %.3f s, rsync -a and a flush %.3f s: ratio %.2f "
      "(target <= 1.5; load %s)\n",
      where.c_str(), cpus.c_str(), restored, median(repair_s), median(rsync_s), median(repair_s) / median(rsync_s),
      load_average().c_str());
}

// The processors this thread may use; its threads and children inherit them.
std::vector<int> own_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) die("sched_getaffinity", "failed");
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) out.push_back(c);
  return out;
}

void pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity", "failed");
}

std::string describe(const std::vector<int>& cpus) {
  std::string s = std::to_string(cpus.size()) + " processors (";
  for (std::size_t i = 0; i < cpus.size(); ++i) s += (i ? "," : "") + std::to_string(cpus[i]);
  return s + ")";
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10'000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string where = argc > 3 ? argv[3] : "both";
  const std::string on = argc > 4 ? argv[4] : "both";
  if (files <= 0 || rounds <= 0) die("usage", "many_files_bench [files] [rounds] [disk|tmpfs|both] [all|two|both]");
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const std::vector<int> all = own_cpus();
  std::vector<std::vector<int>> sets;
  if (on != "two") sets.push_back(all);
  if (on != "all" && all.size() > 2) sets.push_back({all[0], all[1]});

  struct Place {
    std::string name;
    fs::path parent;
    double target;
  };
  std::vector<Place> places;
  if (where != "tmpfs") places.push_back({"work disk", fs::temp_directory_path(), 1.0});
  if (where != "disk") places.push_back({"tmpfs", "/dev/shm", 2.0});
  for (const auto& cpus : sets) {
    pin(cpus);
    for (const Place& place : places) {
      std::string tmpl = (place.parent / "qs-many-files-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) die("mkdtemp", place.parent.string());
      const fs::path root = tmpl;
      fs::create_directories(root / "drive");
      const qs::DongleRecord drive = qs::bench::write_master_drive(root / "drive", kPadLen);
      qs::MemorySecretStore pad_keys;
      qs::DriveKey drive_key = qs::open_drive_key(drive, pad_keys);
      auto state = qs::new_app_state();
      (void)state->dongles.write([&](std::vector<qs::DongleRecord>& l) { l = {drive}; });
      one_place({*state, pad_keys, drive_key}, place.name, root, describe(cpus), files, rounds, place.target);
      fs::remove_all(root);
    }
  }
  return 0;
}
