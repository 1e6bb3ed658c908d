// Throughput of the loose-file commands over a 256 MiB file, in each loose
// mode, against the format functions called directly on the same file in
// the same run: encrypt_with_reservation against encrypt_ocv3_file,
// encrypt_ocv3_plain_name, encrypt_otp1_file and encrypt_ocv2_file, and
// decrypt_encrypted_file against the matching decrypt function. The command
// adds its checks (key header, tail, pad-usage log, names) and, for OCV3 and
// OCV2, one more rename, but no pass over the data: target ratio >= 0.95.
// Each figure is the best of a few runs, the direct call and the command
// taking turns. The pad-stream modes (OTP1, OCV2) encrypt only with a range
// that reserve_pad_for_file handed out in this process and no encryption has
// used, so each of their command runs reserves a range of its own first
// (untimed); the key file's pad holds one range per such run. The files live
// in a temporary folder beside this program, removed at the end.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "bench_io.hpp"
#include "commands/decrypt_cmds.hpp"
#include "commands/encrypt_cmds.hpp"
#include "commands/pad_cmds.hpp"
#include "crypto/random.hpp"
#include "formats/ocv2.hpp"
#include "formats/ocv3.hpp"
#include "formats/pad_stream_file.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_log.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"

namespace {

using qs::bench::warm;
using qs::bench::write_random_file;

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kFileLen = 256 * kMiB;
constexpr int kRuns = 3;
// One reserved range per command run of each pad-stream mode.
constexpr std::size_t kPadRanges = 2 * kRuns;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "encrypt_cmds_bench: %s\n", why.c_str());
  std::exit(1);
}

double timed(const std::function<void()>& body) {
  const auto t0 = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Pair {
  double direct = 1e30;
  double command = 1e30;
};

// The best time of each side; `before` runs untimed ahead of every run, and
// `before_command` after it ahead of each command run.
Pair best_of(
    const std::function<void()>& direct, const std::function<void()>& command, const std::function<void()>& before,
    const std::function<void()>& before_command = [] {}) {
  Pair p;
  for (int i = 0; i < kRuns; ++i) {
    before();
    p.direct = std::min(p.direct, timed(direct));
    before();
    before_command();
    p.command = std::min(p.command, timed(command));
  }
  return p;
}

double mbps(double secs) { return static_cast<double>(kFileLen) / secs / 1e6; }

void clear_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
}

fs::path only_file_in(const fs::path& folder) {
  for (const auto& e : fs::directory_iterator(folder)) return e.path();
  die("no output in " + folder.string());
}

void print_pair(const std::string& what, const Pair& p) {
  std::printf("  %-44s %8.1f MB/s\n  %-44s %8.1f MB/s\n  ratio %.3f (target >= 0.95)\n\n", ("command " + what).c_str(),
              mbps(p.command), ("direct  " + what).c_str(), mbps(p.direct), p.direct / p.command);
}

}  // namespace

int main(int, char** argv) {
  const fs::path here = fs::absolute(argv[0]).parent_path();
  std::string tmpl = (here / "encrypt-cmds-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir = tmpl;

  // A plain MASTER key file whose usable pad holds a range of the input's
  // size for every command run of the pad-stream modes, and a 256 MiB input.
  // Both are on the device before anything is timed, so that no write-back
  // of theirs runs beside a measurement.
  qs::KeyHeader h;
  qs::os_random(h.key_uid);
  h.key_name = {'B', 'E', 'N', 'C', 'H', '0', '0', '1'};
  h.dongle_name = h.key_name;
  h.key_len = kPadRanges * kFileLen + kMiB + qs::kReservedTailLen;
  const fs::path key = dir / ".USBKEY01.dat";
  const fs::path log = dir / qs::otpl_file_name(h.key_uid);
  const fs::path input = dir / "input.bin";
  write_random_file(key, h.key_len, qs::build_key_header(h));
  write_random_file(input, kFileLen);
  for (const fs::path& f : {key, input}) {
    auto fd = qs::open_fd(f, O_RDONLY);
    if (!fd || ::fdatasync(fd->get()) != 0) die("flush " + f.string());
  }
  warm(input);
  warm(key);

  qs::MemorySecretStore pad_keys;  // the key file is plain: never asked
  // The direct calls open the key file per call, as a command does.
  const auto key_file = [&] { return qs::KeyFile::open(key, pad_keys); };
  const auto encrypted_file = [](const fs::path& f) {
    auto in = qs::EncryptedFile::open(f);
    if (!in) die("open " + f.string());
    return std::move(*in);
  };
  auto tail_key = key_file();  // the tail lives in the handle
  auto tail = tail_key.tail();
  if (!tail) die(tail.error());
  auto keys = qs::IntegrityKeys::derive((*tail)->span());
  if (!keys) die(keys.error().text);

  auto state = qs::new_app_state();
  qs::DongleRecord master;
  master.mount_point = dir;
  master.key_path = key;
  master.log_path = log;
  master.log_present = true;
  master.key_uid = h.key_uid;
  master.pad_bytes = master.key_len = h.key_len;
  master.key_name = h.key_name;
  master.dongle_name = h.dongle_name;
  (void)state->dongles.write([&](std::vector<qs::DongleRecord>& l) { l = {master}; });

  const fs::path enc_direct = dir / "enc-direct", enc_cmd = dir / "enc-cmd";
  const fs::path dec_direct = dir / "dec-direct", dec_cmd = dir / "dec-cmd";
  const std::uint64_t pad_offset = qs::kKeyHeaderLen;

  struct Mode {
    std::string name;
    std::function<void()> encrypt_direct;
    std::function<void(const fs::path&)> decrypt_direct;
  };
  const auto ok = [](const auto& r, const char* what) {
    if (!r) die(std::string(what) + " failed");
  };
  const Mode modes[] = {
      {"ocv3",
       [&] {
         auto k = key_file();
         ok(qs::encrypt_ocv3_file(**keys, k, input, enc_direct, h.key_uid, 0, 0), "encrypt_ocv3_file");
       },
       [&](const fs::path& f) {
         auto k = key_file();
         ok(qs::decrypt_ocv3_file(**keys, k, encrypted_file(f), dec_direct / "input.bin", std::nullopt),
            "decrypt_ocv3_file");
       }},
      {"ocv3_plain_name",
       [&] {
         auto k = key_file();
         ok(qs::encrypt_ocv3_plain_name(**keys, k, input, enc_direct, h.key_uid, 0, 0), "encrypt_ocv3_plain_name");
       },
       [&](const fs::path& f) {
         auto k = key_file();
         ok(qs::decrypt_ocv3_file(**keys, k, encrypted_file(f), dec_direct / "input.bin", std::nullopt),
            "decrypt_ocv3_file");
       }},
      {"otp1_plain_name",
       [&] {
         auto k = key_file();
         ok(qs::encrypt_otp1_file(k, input, enc_direct / "input.bin.orvx", h.key_uid, pad_offset, kFileLen),
            "encrypt_otp1_file");
       },
       [&](const fs::path& f) {
         auto k = key_file();
         ok(qs::decrypt_otp1_file(k, encrypted_file(f), dec_direct / "input.bin"), "decrypt_otp1_file");
       }},
      {"ocv2",
       [&] {
         auto k = key_file();
         ok(qs::encrypt_ocv2_file(**keys, k, input, enc_direct, h.key_uid, pad_offset, kFileLen, 0, 0),
            "encrypt_ocv2_file");
       },
       [&](const fs::path& f) {
         auto k = key_file();
         ok(qs::decrypt_ocv2_file(**keys, k, encrypted_file(f), dec_direct / "input.bin", std::nullopt),
            "decrypt_ocv2_file");
       }},
  };

  std::printf("\nLoose-file commands over a 256 MiB file (best of %d runs)\n\n", kRuns);
  for (const Mode& m : modes) {
    qs::EncryptRequest req;
    req.file_path = input.string();
    req.out_path = enc_cmd.string();
    req.filename_mode = m.name;
    // The OCV3 modes take no range; the others the one reserved for the run.
    const bool pad_stream = m.name == "otp1_plain_name" || m.name == "ocv2";
    const Pair enc = best_of(
        m.encrypt_direct,
        [&] {
          auto r = qs::encrypt_with_reservation(*state, pad_keys, req);
          if (!r) die("encrypt_with_reservation: " + r.error());
        },
        [&] {
          clear_folder(enc_direct);
          clear_folder(enc_cmd);
        },
        [&] {
          if (!pad_stream) return;
          auto r = qs::reserve_pad_for_file(*state, pad_keys, input.string(), std::nullopt);
          if (!r) die("reserve_pad_for_file: " + r.error());
          req.start_offset = r->start_offset;
          req.end_offset = r->end_offset;
        });
    print_pair("encrypt " + m.name, enc);

    const fs::path encrypted = only_file_in(enc_cmd);
    std::error_code ec;
    fs::remove_all(enc_direct, ec);
    const Pair dec = best_of([&] { m.decrypt_direct(encrypted); },
                             [&] {
                               auto r =
                                   qs::decrypt_encrypted_file(*state, pad_keys, encrypted.string(), dec_cmd.string());
                               if (!r || !r->ok)
                                 die("decrypt_encrypted_file: " + (r ? std::string("no key drive") : r.error()));
                             },
                             [&] {
                               clear_folder(dec_direct);
                               clear_folder(dec_cmd);
                             });
    print_pair("decrypt " + m.name, dec);
    fs::remove_all(enc_cmd, ec);
    fs::remove_all(dec_direct, ec);
    fs::remove_all(dec_cmd, ec);
  }

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
