// Throughput of PadReader over a 64 MiB encrypted pad, read sequentially in
// 1 MiB reads from logical offset 0 (so every read crosses a chunk boundary),
// against the raw primitive over the same file in the same run:
//
//   baseline (the target's):  per chunk, one pread of the sealed chunk into a
//     buffer and XChaCha20Poly1305::open in place under one reused context.
//     That is the least any reader of this file must do (the file read and the
//     authenticated decryption), so the ratio shows what the reader adds: its
//     bookkeeping and the copy out of its chunk cache. Target >= 0.9.
//   in memory (for reference): open over sealed chunks already in memory, no
//     file read at all.
//
// The three are run in turn, several rounds, and each one's median is kept.
// The file is in the page cache (it was just written), so no figure waits on
// a disk. The pad key lives in a MemorySecretStore.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/fd.hpp"
#include "crypto/random.hpp"
#include "crypto/xchacha20poly1305.hpp"
#include "key_pad/encrypted_pad.hpp"
#include "key_pad/pad_fek.hpp"
#include "key_pad/pad_reader.hpp"
#include "platform/memory_secret_store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kKeyLen = std::uint64_t{64} << 20;
constexpr std::size_t kRead = std::size_t{1} << 20;
constexpr std::uint64_t kChunks = kKeyLen / qs::kPadChunkSize;
constexpr std::size_t kSealed = qs::kPadChunkSize + qs::kPadChunkTagLen;
constexpr int kRounds = 9;

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "pad_reader_bench: %s: %s\n", what, why.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Sequential 1 MiB reads of the whole logical file; returns the bytes read.
std::uint64_t through_reader(const fs::path& path, qs::SecretStore& store, std::vector<std::uint8_t>& buf) {
  auto r = qs::open_pad_file(path, store);
  if (!r) die("open_pad_file", r.error().text);
  std::uint64_t total = 0;
  for (;;) {
    auto n = r->read(buf);
    if (!n) die("read", n.error().text);
    if (*n == 0) return total;
    total += *n;
  }
}

// Per chunk: read the sealed bytes, open in place.
std::uint64_t read_and_open(const fs::path& path, const qs::KeyHeader& h, qs::XChaCha20Poly1305& aead,
                            std::vector<std::uint8_t>& buf) {
  auto fd = qs::open_fd(path, O_RDONLY);
  if (!fd) die("open", fd.error().text);
  for (std::uint64_t k = 0; k < kChunks; ++k) {
    if (auto r = qs::pread_exact(fd->get(), buf, qs::kKeyHeaderLen + k * kSealed); !r) die("pread", r.error().text);
    const auto ad = qs::pad_chunk_aad(h, k, qs::kPadChunkSize);
    if (!aead.open(qs::pad_chunk_nonce(h, k), ad, buf, std::span(buf).first(qs::kPadChunkSize)))
      die("open chunk", "authentication failed");
  }
  return kKeyLen;
}

// Per chunk: open sealed bytes already in memory into an output buffer.
std::uint64_t open_in_memory(const std::vector<std::uint8_t>& sealed, const qs::KeyHeader& h,
                             qs::XChaCha20Poly1305& aead, std::vector<std::uint8_t>& out) {
  for (std::uint64_t k = 0; k < kChunks; ++k) {
    const auto in = std::span(sealed).subspan(k * kSealed, kSealed);
    const auto ad = qs::pad_chunk_aad(h, k, qs::kPadChunkSize);
    if (!aead.open(qs::pad_chunk_nonce(h, k), ad, in, out)) die("open chunk", "authentication failed");
  }
  return kKeyLen;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto store = std::make_shared<qs::MemorySecretStore>();

  std::string dir_template = (fs::temp_directory_path() / "qs-pad-bench-XXXXXX").string();
  if (!::mkdtemp(dir_template.data())) die("mkdtemp", "failed");
  const fs::path dir = dir_template;
  const fs::path path = dir / "pad.dat";

  qs::KeyHeader h;
  qs::os_random(h.key_uid);
  h.key_len = kKeyLen;
  qs::NoncePrefix nonce{};
  qs::os_random(nonce);
  auto fek = qs::store_pad_fek(*store, h.key_uid);
  if (!fek) die("store_pad_fek", fek.error());
  if (auto w = qs::write_encrypted_pad(path, h, nonce, qs::kPadChunkSize, fek->span(), qs::random_pad_source()); !w)
    die("write_encrypted_pad", w.error().text);
  h.set_encryption(nonce, qs::kPadChunkSize);

  auto aead = qs::XChaCha20Poly1305::create(fek->span());
  if (!aead) die("cipher", aead.error().text);
  std::vector<std::uint8_t> sealed(kChunks * kSealed);
  {
    auto fd = qs::open_fd(path, O_RDONLY);
    if (!fd || !qs::pread_exact(fd->get(), sealed, qs::kKeyHeaderLen)) die("read sealed chunks", "failed");
  }

  std::vector<std::uint8_t> read_buf(kRead), chunk_buf(kSealed), out_buf(qs::kPadChunkSize);
  // One untimed pass of each warms the page cache and the allocator.
  through_reader(path, *store, read_buf);
  read_and_open(path, h, *aead, chunk_buf);
  std::vector<double> reader, baseline, memory;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    const std::uint64_t got = through_reader(path, *store, read_buf);
    reader.push_back(static_cast<double>(got) / seconds_since(t0));
    if (got != qs::kKeyHeaderLen + kKeyLen) die("reader", "short logical read");
    t0 = Clock::now();
    baseline.push_back(static_cast<double>(read_and_open(path, h, *aead, chunk_buf)) / seconds_since(t0));
    t0 = Clock::now();
    memory.push_back(static_cast<double>(open_in_memory(sealed, h, *aead, out_buf)) / seconds_since(t0));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);

  const double r = median(reader), b = median(baseline), m = median(memory);
  std::printf("PadReader over a 64 MiB encrypted pad, 1 MiB reads, median of %d rounds\n", kRounds);
  std::printf("  PadReader:                        %8.1f MB/s\n", r / 1e6);
  std::printf("  pread + open per chunk (baseline): %8.1f MB/s\n", b / 1e6);
  std::printf("  open in memory (reference):       %8.1f MB/s\n", m / 1e6);
  std::printf("  PadReader / baseline:  %.3f (target >= 0.9)\n", r / b);
  std::printf("  PadReader / in memory: %.3f\n", r / m);
  return 0;
}
