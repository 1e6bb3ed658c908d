// get_vault_tree over a vault of 10,000 entries (1,000 folders, 9,000 files
// spread over them), against reading the same node files raw in the same run:
//
//   measured: the command body: the key file opened, the catalogue loaded
//     and authenticated, every node file of the primary listed, read and
//     opened (AES-SIV), the entries built and sorted by their Unicode
//     lower-case names; the JSON reply is timed apart;
//   baseline: every n/xx/*.node file listed and read whole with
//     open/read/close, nothing else.
//
// The page cache is warm for both (one pass of each is thrown away first);
// the passes alternate and the median of each is kept. Targets: ratio <= 3,
// get_vault_tree <= 100 ms. Each phase is timed on the wall clock and in
// this thread's CPU time: on a machine loaded by other work the wall figure
// includes the time spent waiting for a core, the CPU figure does not.

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "bridge/reply_text.hpp"
#include "crypto/random.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_log.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "vault/stage1_nodes.hpp"
#include "vault/store_layout.hpp"
#include "vault/vdir_ops.hpp"
#include "vault_ops/vault_tree.hpp"
#include "vault_bench_files.hpp"

namespace {

namespace fs = std::filesystem;
using qs::bench::die;
using qs::bench::median;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1'000;
constexpr int kFiles = 9'000;
constexpr int kRounds = 9;
constexpr std::size_t kPadLen = 1 << 20;

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The wall time and the CPU time of one phase.
struct Span {
  double wall = 0, cpu = 0;
};

class Stopwatch {
 public:
  Stopwatch() : wall_(Clock::now()), cpu_(thread_cpu_seconds()) {}
  Span elapsed() const {
    return {std::chrono::duration<double>(Clock::now() - wall_).count(), thread_cpu_seconds() - cpu_};
  }

 private:
  Clock::time_point wall_;
  double cpu_;
};

Span median(const std::vector<Span>& spans) {
  std::vector<double> wall, cpu;
  for (const Span& s : spans) {
    wall.push_back(s.wall);
    cpu.push_back(s.cpu);
  }
  return {median(wall), median(cpu)};
}

Span raw_pass(const fs::path& vault, std::size_t& files) {
  const Stopwatch watch;
  files = 0;
  std::vector<std::uint8_t> buf(4096);
  for (const auto& sub : fs::directory_iterator(qs::node_folder(vault))) {
    for (const auto& e : fs::directory_iterator(sub.path())) {
      const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) die("open node", e.path().string());
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
      ::close(fd);
      ++files;
    }
  }
  return watch.elapsed();
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "qs-tree-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp", "failed");
  const fs::path root = tmpl;
  const qs::DongleRecord drive = qs::bench::write_master_drive(root / "usb", kPadLen);
  const fs::path location = root / "location";
  fs::create_directories(location);

  qs::MemorySecretStore store;
  qs::KeyFile key = qs::KeyFile::open(drive.key_path, store);
  auto created = qs::create_vdir_vault(key, drive.log_path, "bench",
                                       {qs::NewLocation{location.string(), "here", true, qs::LocationKind::Local}});
  if (!created) die("create vault", created.error().text);
  const std::uint64_t vault_id = created->vault_id;
  auto tail = key.tail();
  if (!tail) die("tail", tail.error());
  auto keys = qs::IntegrityKeys::derive((*tail)->span());
  if (!keys) die("derive keys", keys.error().text);
  const fs::path vault = qs::vault_folder(location, vault_id);
  qs::bench::write_tree_nodes(vault, **keys, drive.key_uid, vault_id, kFolders, kFiles);

  auto state = qs::new_app_state();
  (void)state->dongles.write([&](std::vector<qs::DongleRecord>& list) { list = {drive}; });

  std::vector<Span> tree_s, json_s, raw_s;
  std::size_t entries = 0, files = 0;
  for (int r = 0; r <= kRounds; ++r) {
    const Stopwatch tree_watch;
    auto tree = qs::get_vault_tree(*state, store, vault_id);
    const Span t = tree_watch.elapsed();
    if (!tree) die("get_vault_tree", tree.error());
    entries = tree->size();
    const Stopwatch json_watch;
    const std::string reply = qs::reply_text(*tree);
    const Span j = json_watch.elapsed();
    const Span raw = raw_pass(vault, files);
    if (r == 0) continue;  // warm-up
    tree_s.push_back(t);
    json_s.push_back(j);
    raw_s.push_back(raw);
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  const Span t = median(tree_s), j = median(json_s), raw = median(raw_s);
  std::printf("vault_tree_bench: %zu entries listed from %zu node files, median of %d rounds\n", entries, files,
              kRounds);
  std::printf("                                          wall        cpu\n");
  std::printf("  get_vault_tree (body):              %8.2f ms %8.2f ms  (target <= 100 ms)\n", t.wall * 1e3,
              t.cpu * 1e3);
  std::printf("  reply as JSON text:                 %8.2f ms %8.2f ms\n", j.wall * 1e3, j.cpu * 1e3);
  std::printf("  raw read of the node files:         %8.2f ms %8.2f ms\n", raw.wall * 1e3, raw.cpu * 1e3);
  std::printf("  ratio get_vault_tree / raw read:    %8.3f    %8.3f     (target <= 3)\n", t.wall / raw.wall,
              t.cpu / raw.cpu);
  std::printf("  ratio with the JSON reply / raw:    %8.3f    %8.3f\n", (t.wall + j.wall) / raw.wall,
              (t.cpu + j.cpu) / raw.cpu);
  return 0;
}
