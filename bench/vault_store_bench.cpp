// Sealing and writing 2,000 small file nodes into a vault store with
// atomic_write_file, against the plain form of the same write in the same run:
//
//   measured: per node, encrypt_file_node, then atomic_write_file (random
//     temporary name, exclusive 0600 create, write, fdatasync, rename, folder
//     fsync; the writer also makes sure the node's folder exists and asks the
//     test-only fault hook, which is not installed);
//   baseline: per node, the same sealed bytes written with open(O_CREAT |
//     O_EXCL), write, fdatasync, close, rename to the same kind of path and
//     fsync of its folder. The nodes are sealed before the baseline's clock
//     starts.
//
// Both flush every file and its folder, so the flush cost is on both sides.
// Each round writes into fresh folders (created beforehand, for both) and the
// two passes alternate; the median of each is kept. Target ratio <= 1.3.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "crypto/random.hpp"
#include "files/atomic_write.hpp"
#include "key_pad/integrity_keys.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault/objects/store_layout.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 2'000;
constexpr int kRounds = 3;

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "vault_store_bench: %s: %s\n", what, why.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<qs::FileNode> make_nodes() {
  std::vector<qs::FileNode> nodes;
  for (int i = 0; i < kNodes; ++i) {
    qs::FileNode n;
    n.vault_id = 1;
    n.file_id = qs::random_u64() | 2;
    n.parent_object_id = qs::kRootDirId;
    n.name = "document-" + std::to_string(i) + ".txt";
    n.file_seed_start_abs = 128 + qs::random_below(1 << 20);
    n.blob_id = qs::random_u64();
    n.data_len = 1000 + static_cast<std::uint64_t>(i);
    n.last_encrypted_unix = 1'700'000'000;
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// Every n/xx folder of a vault, made before the clock starts.
void make_node_folders(const fs::path& vault) {
  for (int i = 0; i < 256; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", i);
    fs::create_directories(qs::node_folder(vault) / hex);
  }
}

double atomic_pass(const qs::IntegrityKeys& keys, const qs::KeyUid& uid, const std::vector<qs::FileNode>& nodes,
                   const fs::path& vault) {
  const auto t0 = Clock::now();
  for (const auto& n : nodes) {
    auto bytes = qs::encrypt_file_node(keys, uid, n);
    if (!bytes) die("encrypt_file_node", bytes.error());
    if (auto w = qs::atomic_write_file(qs::node_path(vault, n.file_id), *bytes, qs::kTagFileNode); !w)
      die("atomic_write_file", w.error());
  }
  return seconds_since(t0);
}

double plain_pass(const std::vector<qs::FileNode>& nodes, const std::vector<std::vector<std::uint8_t>>& sealed,
                  const fs::path& vault) {
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const fs::path target = qs::node_path(vault, nodes[i].file_id);
    const fs::path tmp = target.parent_path() / ".tmp.plain.part";
    auto fd = qs::open_fd(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) die("open", fd.error().text);
    if (auto w = qs::write_all(fd->get(), sealed[i]); !w) die("write", w.error().text);
    if (::fdatasync(fd->get()) != 0) die("fdatasync", "failed");
    if (auto c = fd->close(); !c) die("close", c.error().text);
    if (::rename(tmp.c_str(), target.c_str()) != 0) die("rename", "failed");
    auto dir = qs::open_fd(target.parent_path(), O_RDONLY | O_DIRECTORY);
    if (!dir || ::fsync(dir->get()) != 0) die("fsync folder", "failed");
  }
  return seconds_since(t0);
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "qs-vault-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp", "failed");
  const fs::path root = tmpl;

  std::vector<std::uint8_t> tail(32);
  qs::os_random(tail);
  auto keys = qs::IntegrityKeys::derive(tail);
  if (!keys) die("derive keys", keys.error().text);
  qs::KeyUid uid{};
  qs::os_random(uid);
  const auto nodes = make_nodes();
  std::vector<std::vector<std::uint8_t>> sealed;
  for (const auto& n : nodes) sealed.push_back(*qs::encrypt_file_node(**keys, uid, n));

  std::vector<double> atomic_s, plain_s;
  for (int r = 0; r < kRounds; ++r) {
    const fs::path a = qs::vault_folder(root / ("atomic-" + std::to_string(r)), 1);
    const fs::path p = qs::vault_folder(root / ("plain-" + std::to_string(r)), 1);
    make_node_folders(a);
    make_node_folders(p);
    atomic_s.push_back(atomic_pass(**keys, uid, nodes, a));
    plain_s.push_back(plain_pass(nodes, sealed, p));
  }
  std::error_code ec;
  fs::remove_all(root, ec);

  const double a = median(atomic_s), p = median(plain_s);
  std::printf("vault_store_bench: %d small file nodes (%zu bytes each), median of %d rounds\n", kNodes,
              sealed.front().size(), kRounds);
  std::printf("  seal + atomic_write_file:          %8.3f s  (%6.1f us/node)\n", a, a * 1e6 / kNodes);
  std::printf("  plain create-write-flush-rename:   %8.3f s  (%6.1f us/node)\n", p, p * 1e6 / kNodes);
  std::printf("  ratio atomic / plain:              %8.3f  (target <= 1.3)\n", a / p);
  return 0;
}
