// get_vault_tree over a vault of 10,000 entries (1,000 folders, 9,000 files
// spread over them), against listing the same node files with their sizes
// in the same run:
//
//   measured: the command body: the key file opened, the catalogue loaded
//     and authenticated, every node file of the primary listed, read and
//     opened (AES-SIV, on several threads), the entries built and sorted by
//     their Unicode lower-case names; the JSON reply is timed apart;
//   baseline: `find <n folder> -type f -printf '%s %p\n'` into /dev/null:
//     every node file listed and its size read, nothing opened.
//
// The page cache is warm for both (one pass of each is thrown away first);
// the passes alternate and the median of each is kept. Targets: ratio <= 3,
// get_vault_tree <= 100 ms. Each phase is timed on the wall clock and in
// processor time (this process's threads for the tree, the child's for
// find): on a machine loaded by other work the wall figure includes the time
// spent waiting for a core, the processor figure does not.

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_io.hpp"
#include "bridge/reply_text.hpp"
#include "crypto/random.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_log.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "vault/catalogue/vdir_ops.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"
#include "vault_bench_files.hpp"
#include "vault_ops/vault_tree.hpp"

namespace {

namespace fs = std::filesystem;
using qs::bench::die;
using qs::bench::median;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1'000;
constexpr int kFiles = 9'000;
constexpr int kRounds = 9;
constexpr std::size_t kPadLen = 1 << 20;

// Processor time of every thread of this process.
double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The wall time and the processor time of one phase.
struct Span {
  double wall = 0, cpu = 0;
};

class Stopwatch {
 public:
  Stopwatch() : wall_(Clock::now()), cpu_(process_cpu_seconds()) {}
  Span elapsed() const {
    return {std::chrono::duration<double>(Clock::now() - wall_).count(), process_cpu_seconds() - cpu_};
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

std::vector<std::string> find_sizes(const fs::path& vault) {
  return {"find", qs::node_folder(vault).string(), "-type", "f", "-printf", "%s %p\n"};
}

// The baseline's wall time and the processor time of find itself.
Span find_pass(const fs::path& vault) {
  const auto t0 = Clock::now();
  const double cpu = qs::bench::run_tool_quietly(find_sizes(vault));
  return {std::chrono::duration<double>(Clock::now() - t0).count(), cpu};
}

// The files the baseline lists: every regular file below the n folder.
std::size_t node_files(const fs::path& vault) {
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(qs::node_folder(vault)))
    if (e.is_regular_file()) ++n;
  return n;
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

  const std::size_t files = node_files(vault);
  std::vector<Span> tree_s, json_s, find_s;
  std::size_t entries = 0;
  for (int r = 0; r <= kRounds; ++r) {
    const Stopwatch tree_watch;
    auto tree = qs::get_vault_tree(*state, store, vault_id);
    const Span t = tree_watch.elapsed();
    if (!tree) die("get_vault_tree", tree.error());
    entries = tree->size();
    const Stopwatch json_watch;
    const std::string reply = qs::reply_text(*tree);
    const Span j = json_watch.elapsed();
    const Span listed = find_pass(vault);
    if (r == 0) continue;  // warm-up
    tree_s.push_back(t);
    json_s.push_back(j);
    find_s.push_back(listed);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  // The root folder's node is a file of n too, but no entry of the tree.
  if (entries + 1 != files)
    die("listing", std::to_string(files) + " node files for " + std::to_string(entries) + " entries");

  const Span t = median(tree_s), j = median(json_s), f = median(find_s);
  std::printf("vault_tree_bench: %zu entries listed from %zu node files, median of %d rounds\n", entries, files,
              kRounds);
  std::printf("                                          wall        cpu\n");
  std::printf("  get_vault_tree (body):              %8.2f ms %8.2f ms  (target <= 100 ms)\n", t.wall * 1e3,
              t.cpu * 1e3);
  std::printf("  reply as JSON text:                 %8.2f ms %8.2f ms\n", j.wall * 1e3, j.cpu * 1e3);
  std::printf("  find -printf '%%s %%p' of the nodes:  %8.2f ms %8.2f ms\n", f.wall * 1e3, f.cpu * 1e3);
  std::printf("  ratio get_vault_tree / find:        %8.3f    %8.3f     (target <= 3)\n", t.wall / f.wall,
              t.cpu / f.cpu);
  std::printf("  ratio with the JSON reply / find:   %8.3f    %8.3f\n", (t.wall + j.wall) / f.wall,
              (t.cpu + j.cpu) / f.cpu);
  return 0;
}
