// Throughput of XChaCha20-Poly1305 over 1 MiB chunks, the chunk size of the
// payload streams: our wrapper against libsodium's one-shot and against
// OpenSSL's raw ChaCha20-Poly1305 (the bulk primitive our wrapper drives),
// all on the same buffers in the same run. After the runs it prints the
// three throughputs and the two ratios; targets: ours/libsodium >= 3 and
// ours/raw OpenSSL >= 0.9.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/le_bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/sodium_ready.hpp"
#include "crypto/xchacha20poly1305.hpp"

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
constexpr std::size_t kChunks = 64;
constexpr std::size_t kAdBytes = 130;  // about the size of a payload chunk's associated data
constexpr std::size_t kSealedChunk = kChunk + qs::kXChaChaTagBytes;

struct Buffers {
  std::vector<std::uint8_t> key = std::vector<std::uint8_t>(qs::kXChaChaKeyBytes);
  std::vector<std::uint8_t> ad = std::vector<std::uint8_t>(kAdBytes);
  std::vector<std::uint8_t> plain = std::vector<std::uint8_t>(kChunk * kChunks);
  std::vector<std::uint8_t> sealed = std::vector<std::uint8_t>(kSealedChunk * kChunks);
  qs::XChaChaNonce prefix{};

  Buffers() {
    qs::os_random(key);
    qs::os_random(ad);
    qs::os_random(plain);
    qs::os_random(prefix);
  }
  // The payload-stream nonce layout: a random 16-byte prefix, then the chunk index.
  qs::XChaChaNonce nonce(std::size_t i) const {
    qs::XChaChaNonce n = prefix;
    qs::put_u64le(n, 16, i);
    return n;
  }
  std::span<const std::uint8_t> chunk(std::size_t i) const { return {plain.data() + i * kChunk, kChunk}; }
  std::span<std::uint8_t> out(std::size_t i) { return {sealed.data() + i * kSealedChunk, kSealedChunk}; }
};

Buffers& buffers() {
  static Buffers b;
  return b;
}

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * kChunks));
}

void BM_Ours(benchmark::State& state) {
  auto& b = buffers();
  auto aead = qs::XChaCha20Poly1305::create(b.key);
  if (!aead) return state.SkipWithError("create failed");
  for (auto _ : state) {
    for (std::size_t i = 0; i < kChunks; ++i)
      if (!aead->seal(b.nonce(i), b.ad, b.chunk(i), b.out(i))) return state.SkipWithError("seal failed");
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

void BM_Libsodium(benchmark::State& state) {
  auto& b = buffers();
  for (auto _ : state) {
    for (std::size_t i = 0; i < kChunks; ++i) {
      const auto n = b.nonce(i);
      unsigned long long len = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(b.out(i).data(), &len, b.chunk(i).data(), kChunk, b.ad.data(),
                                                 b.ad.size(), nullptr, n.data(), b.key.data());
    }
    benchmark::ClobberMemory();
  }
  set_bytes(state);
}

// The raw primitive: one reused context and key, a new 12-byte nonce per chunk.
void BM_OpenSslRaw(benchmark::State& state) {
  auto& b = buffers();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!ctx || !cipher || EVP_EncryptInit_ex2(ctx, cipher, b.key.data(), nullptr, nullptr) != 1)
    return state.SkipWithError("OpenSSL set-up failed");
  bool ok = true;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kChunks && ok; ++i) {
      std::uint8_t iv[12] = {};
      qs::put_u64le(std::span(iv), 4, i);
      auto out = b.out(i);
      int outl = 0;
      ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) == 1 &&
           EVP_EncryptUpdate(ctx, nullptr, &outl, b.ad.data(), static_cast<int>(b.ad.size())) == 1 &&
           EVP_EncryptUpdate(ctx, out.data(), &outl, b.chunk(i).data(), static_cast<int>(kChunk)) == 1 &&
           EVP_EncryptFinal_ex(ctx, out.data() + kChunk, &outl) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kChunk) == 1;
    }
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return state.SkipWithError("OpenSSL seal failed");
  set_bytes(state);
}

BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_Libsodium)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_OpenSslRaw)->Unit(benchmark::kMillisecond)->Repetitions(3);

// Prints as usual and keeps each benchmark's bytes per second: the median
// of the repetitions where there is one, else the last run.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      const std::string name = run.run_name.function_name;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median || (run.run_type == Run::RT_Iteration && !has_median_[name])) rate_[name] = it->second.value;
      if (median) has_median_[name] = true;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double rate(const std::string& name) const {
    const auto it = rate_.find(name);
    return it == rate_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> rate_;
  std::map<std::string, bool> has_median_;
};

// One chunk through both implementations before timing anything: a figure
// for a wrapper that computes something else would mean nothing.
bool outputs_agree() {
  auto& b = buffers();
  auto aead = qs::XChaCha20Poly1305::create(b.key);
  std::vector<std::uint8_t> ours(kSealedChunk), theirs(kSealedChunk);
  const auto n = b.nonce(7);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(theirs.data(), &len, b.chunk(7).data(), kChunk, b.ad.data(), b.ad.size(),
                                             nullptr, n.data(), b.key.data());
  return aead && aead->seal(n, b.ad, b.chunk(7), ours) && ours == theirs;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  qs::ensure_sodium_ready();  // lets libsodium pick its fastest implementation
  if (!outputs_agree()) {
    std::fprintf(stderr, "xchacha_bench: our seal differs from libsodium's\n");
    return 1;
  }
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double ours = reporter.rate("BM_Ours");
  const double sodium = reporter.rate("BM_Libsodium");
  const double raw = reporter.rate("BM_OpenSslRaw");
  std::printf("\nXChaCha20-Poly1305, %zu x 1 MiB chunks per iteration\n", kChunks);
  std::printf("  ours (HChaCha20 + OpenSSL):    %8.1f MB/s\n", ours / 1e6);
  std::printf("  libsodium one-shot:            %8.1f MB/s\n", sodium / 1e6);
  std::printf("  raw OpenSSL ChaCha20-Poly1305: %8.1f MB/s\n", raw / 1e6);
  if (sodium > 0) std::printf("  ours / libsodium:   %.2f  (target >= 3)\n", ours / sodium);
  if (raw > 0) std::printf("  ours / raw OpenSSL: %.3f (target >= 0.9)\n", ours / raw);
  return 0;
}
