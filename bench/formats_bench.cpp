// Throughput of the loose file formats over a 256 MiB file, each beside a
// baseline measured in the same run on the same bytes:
//   - OCV3 encryption and decryption (file to file) beside the raw
//     XChaCha20-Poly1305 over the same bytes in 1 MiB chunks, in memory;
//   - the OTP1 pad XOR (input file and pad through the pad stream) beside a
//     plain read of the input and the pad;
//   - for information, the whole OTP1 file encryption beside a plain copy
//     (read input and pad, write the output).
// Each figure is the best of a few runs. Targets: every ratio >= 0.85.
// The files live in a temporary folder beside this program, removed at the end.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/le_bytes.hpp"
#include "crypto/random.hpp"
#include "crypto/xchacha20poly1305.hpp"
#include "formats/byte_stream.hpp"
#include "formats/ocv3.hpp"
#include "formats/pad_stream.hpp"
#include "formats/pad_stream_file.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_reader.hpp"
#include "platform/memory_secret_store.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kFileLen = 256 * kMiB;
constexpr std::size_t kChunk = kMiB;
constexpr int kRuns = 3;

// The best time of the runs; `before` runs untimed ahead of each one.
double seconds(
    const std::function<bool()>& body, const std::function<void()>& before = [] {}) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    before();
    const auto t0 = std::chrono::steady_clock::now();
    if (!body()) {
      std::fprintf(stderr, "formats_bench: a run failed\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

double mbps(double secs) { return static_cast<double>(kFileLen) / secs / 1e6; }

void write_random_file(const fs::path& path, std::size_t len, std::span<const std::uint8_t> head = {}) {
  auto fd = qs::open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd || !qs::write_all(fd->get(), head)) std::exit(1);
  std::vector<std::uint8_t> block(8 * kMiB);
  for (std::size_t done = 0; done < len; done += block.size()) {
    qs::os_random(block);
    if (!qs::write_all(fd->get(), std::span(block).first(std::min(block.size(), len - done)))) std::exit(1);
  }
}

bool read_all(const fs::path& path, std::vector<std::uint8_t>& buf) {
  auto fd = qs::open_fd(path, O_RDONLY);
  if (!fd) return false;
  for (;;) {
    auto n = qs::read_full(fd->get(), buf);
    if (!n) return false;
    if (*n < buf.size()) return true;
  }
}

class NullSink final : public qs::ByteSink {
 public:
  qs::IoResult<void> write_all(std::span<const std::uint8_t> b) override {
    sum_ ^= b.empty() ? 0 : b[b.size() / 2];
    return {};
  }
  std::uint8_t sum_ = 0;
};

void print_pair(const char* what, double secs, const char* base_what, double base_secs) {
  std::printf("  %-34s %8.1f MB/s\n  %-34s %8.1f MB/s\n  ratio %.3f (target >= 0.85)\n\n", what, mbps(secs), base_what,
              mbps(base_secs), base_secs / secs);
}

}  // namespace

int main(int, char** argv) {
  const fs::path here = fs::absolute(argv[0]).parent_path();
  std::string tmpl = (here / "formats-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;

  // A plain key file of 256 MiB + 1 MiB of pad, and a 256 MiB input.
  qs::KeyHeader h;
  qs::os_random(h.key_uid);
  h.key_len = kFileLen + kMiB;
  const auto header = qs::build_key_header(h);
  const fs::path key = dir / "key.dat", input = dir / "input.bin";
  write_random_file(key, h.key_len, header);
  write_random_file(input, kFileLen);
  qs::MemorySecretStore pad_keys;  // the key file is plain: never asked
  qs::KeyFile key_file = qs::KeyFile::open(key, pad_keys);
  auto tail = key_file.tail();
  if (!tail) return 1;
  auto keys = qs::IntegrityKeys::derive((*tail)->span());
  if (!keys) return 1;

  std::vector<std::uint8_t> block(256 * 1024);
  read_all(input, block);  // both files into the page cache
  read_all(key, block);

  // OCV3 against the raw AEAD over the same bytes in 1 MiB chunks.
  std::vector<std::uint8_t> plain(kFileLen);
  {
    auto fd = qs::open_fd(input, O_RDONLY);
    if (!qs::read_exact(fd->get(), plain)) return 1;
  }
  std::vector<std::uint8_t> sealed(kFileLen + 16 * (kFileLen / kChunk));
  std::vector<std::uint8_t> out(kChunk + 16);
  std::array<std::uint8_t, 32> file_key{};
  qs::os_random(file_key);
  auto aead = qs::XChaCha20Poly1305::create(file_key);
  std::vector<std::uint8_t> ad(130, 7);
  qs::XChaChaNonce nonce{};
  const double raw_seal = seconds([&] {
    for (std::size_t i = 0; i < kFileLen / kChunk; ++i) {
      qs::put_u64le(nonce, 16, i);
      if (!aead->seal(nonce, ad, std::span(plain).subspan(i * kChunk, kChunk),
                      std::span(sealed).subspan(i * (kChunk + 16), kChunk + 16)))
        return false;
    }
    return true;
  });
  const double raw_open = seconds([&] {
    for (std::size_t i = 0; i < kFileLen / kChunk; ++i) {
      qs::put_u64le(nonce, 16, i);
      if (!aead->open(nonce, ad, std::span(sealed).subspan(i * (kChunk + 16), kChunk + 16),
                      std::span(out).first(kChunk)))
        return false;
    }
    return true;
  });
  plain = {};
  sealed = {};

  fs::path enc;
  const double v3_enc = seconds(
      [&] {
        auto r = qs::encrypt_ocv3_file(**keys, key_file, input, dir / "enc", h.key_uid, 0, 0);
        if (r) enc = *r;
        return r.has_value();
      },
      [&] {
        if (!enc.empty()) fs::remove(enc);
      });
  const fs::path dec = dir / "dec.bin";
  const double v3_dec = seconds(
      [&] {
        auto in = qs::EncryptedFile::open(enc);
        return in && qs::decrypt_ocv3_file(**keys, key_file, *in, dec, std::nullopt).has_value();
      },
      [&] { fs::remove(dec); });
  fs::remove(dec);
  fs::remove(enc);

  // The OTP1 XOR against a plain read of the input and the pad.
  const double plain_read = seconds([&] {
    auto in = qs::open_fd(input, O_RDONLY);
    auto pad = qs::open_fd(key, O_RDONLY);
    if (!in || !pad || ::lseek(pad->get(), 128, SEEK_SET) < 0) return false;
    for (std::size_t done = 0; done < kFileLen; done += block.size())
      if (!qs::read_exact(in->get(), block) || !qs::read_exact(pad->get(), block)) return false;
    return true;
  });
  const double xor_stream = seconds([&] {
    auto in = qs::open_fd(input, O_RDONLY);
    auto pad = qs::open_pad_file(key, pad_keys);
    if (!in || !pad) return false;
    qs::FdSource src(in->get());
    qs::BufferedPadReader pad_in(*pad);
    NullSink sink;
    return qs::xor_pad_stream(pad_in, src, sink, 128, kFileLen).has_value();
  });
  const double plain_copy = seconds(
      [&] {
        auto in = qs::open_fd(input, O_RDONLY);
        auto pad = qs::open_fd(key, O_RDONLY);
        auto o = qs::open_fd(dir / "copy.bin", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!in || !pad || !o || ::lseek(pad->get(), 128, SEEK_SET) < 0) return false;
        for (std::size_t done = 0; done < kFileLen; done += block.size())
          if (!qs::read_exact(in->get(), block) || !qs::read_exact(pad->get(), block) ||
              !qs::write_all(o->get(), block))
            return false;
        return true;
      },
      [&] { fs::remove(dir / "copy.bin"); });
  fs::remove(dir / "copy.bin");
  const double otp1_file = seconds(
      [&] { return qs::encrypt_otp1_file(key_file, input, dir / "otp1.orvx", h.key_uid, 128, kFileLen).has_value(); },
      [&] { fs::remove(dir / "otp1.orvx"); });

  std::printf("\nLoose formats over a 256 MiB file (best of %d runs)\n\n", kRuns);
  print_pair("OCV3 encrypt (file to file)", v3_enc, "raw XChaCha20-Poly1305 seal", raw_seal);
  print_pair("OCV3 decrypt (file to file)", v3_dec, "raw XChaCha20-Poly1305 open", raw_open);
  print_pair("OTP1 pad XOR (input + pad)", xor_stream, "plain read of input + pad", plain_read);
  std::printf("  for information, with the output written:\n");
  std::printf("  %-34s %8.1f MB/s\n  %-34s %8.1f MB/s\n  ratio %.3f\n", "OTP1 encrypt (file to file)", mbps(otp1_file),
              "plain copy (input + pad -> output)", mbps(plain_copy), plain_copy / otp1_file);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
