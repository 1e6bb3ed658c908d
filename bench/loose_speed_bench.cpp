// Speed of the loose formats against plain tools on the same bytes, in one
// run, in a tmpfs folder and on the work disk:
//
//   OCV3 encrypt and decrypt against `cat` of the same bytes (the input, then
//     the encrypted file): target ratio <= 1.3; and against `age` with an
//     X25519 recipient (encrypt, and decrypt of age's own file): target faster
//     than age, ratio < 1;
//   OCV2 encrypt and decrypt, OTP1 encrypt and decrypt against reading the
//     input and the pad with 1 MiB reads and writing the output: target <= 1.3.
//
// Every side flushes its output to the device before its clock stops
// (fdatasync after `cat`, `age` and the plain copy, as the formats' writers
// do), so the disk figures compare like with like. Beside each wall time the
// CPU time (user + system, of this process and of the tools it ran) is
// printed; a stage that spun would show as CPU time far above the wall time.
// Each figure is the best of a few runs, the two sides taking turns. The
// load average is printed at the start and the end of each folder.
//
//   loose_speed_bench [--mib=N] [--runs=N] [--cpus=LIST] [--tmpfs=DIR] [--disk=DIR]
//
// --mib: the input's size (256 by default); --cpus: a comma list of
// processors that this run (and the tools it starts) may use, as `taskset -c`;
// --tmpfs: /dev/shm by default; --disk: the folder of this program by default.
// The files live in a temporary folder in each, removed at the end.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "bench_io.hpp"
#include "crypto/random.hpp"
#include "formats/ocv2.hpp"
#include "formats/ocv3.hpp"
#include "formats/pad_stream_file.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/key_header.hpp"
#include "platform/cpu_count.hpp"
#include "platform/memory_secret_store.hpp"

extern char** environ;

namespace {

using qs::bench::warm;
using qs::bench::write_random_file;

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Options {
  std::size_t mib = 256;
  int runs = 3;
  std::string cpus;
  fs::path tmpfs = "/dev/shm";
  fs::path disk;
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "loose_speed_bench: %s\n", why.c_str());
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  o.disk = fs::absolute(argv[0]).parent_path();
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (a.substr(0, name.size()) != name) return std::nullopt;
      return std::string(a.substr(name.size()));
    };
    if (auto v = value("--mib="))
      o.mib = std::stoul(*v);
    else if (auto v = value("--runs="))
      o.runs = std::stoi(*v);
    else if (auto v = value("--cpus="))
      o.cpus = *v;
    else if (auto v = value("--tmpfs="))
      o.tmpfs = *v;
    else if (auto v = value("--disk="))
      o.disk = *v;
    else
      die("usage: loose_speed_bench [--mib=N] [--runs=N] [--cpus=LIST] [--tmpfs=DIR] [--disk=DIR]");
  }
  if (o.mib == 0 || o.runs <= 0) die("--mib and --runs must be positive");
  return o;
}

void restrict_cpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    CPU_SET(std::stoi(list.substr(at, comma - at)), &set);
    at = comma + 1;
  }
  if (::sched_setaffinity(0, sizeof set, &set) != 0) die("sched_setaffinity " + list + ": " + std::strerror(errno));
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double cpu_seconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Time {
  double wall = 1e30;
  double cpu = 0;
};

// Wall and CPU time of one run (the CPU time of this process and of the
// children it waited for).
Time timed(const std::function<void()>& body) {
  const double cpu0 = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = std::chrono::steady_clock::now();
  body();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {wall, cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu0};
}

struct Pair {
  Time ours, base;
};

struct Side {
  std::function<void()> run;
  std::function<void()> before = [] {};  // untimed, ahead of every run: removes the side's output
};

// The best run of each side, the two taking turns.
Pair best_of(int runs, const Side& ours, const Side& base) {
  Pair p;
  for (int i = 0; i < runs; ++i) {
    ours.before();
    const Time a = timed(ours.run);
    if (a.wall < p.ours.wall) p.ours = a;
    base.before();
    const Time b = timed(base.run);
    if (b.wall < p.base.wall) p.base = b;
  }
  return p;
}

void flush_file(const fs::path& path) {
  auto fd = qs::open_fd(path, O_RDONLY);
  if (!fd || ::fdatasync(fd->get()) != 0) die("flush " + path.string());
}

// Runs a program (found on PATH) with standard output into `out` when given
// (and standard error dropped when quiet), waits for it and flushes
// `flushed` to the device.
void run_tool(const std::vector<std::string>& args, const fs::path& out, const fs::path& flushed, bool quiet = false) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!out.empty()) posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
  flush_file(flushed);
}

// The pad formats' baseline: the input and the pad read with 1 MiB reads,
// the input's bytes written to the output, flushed.
void plain_copy(const fs::path& input, const fs::path& pad, std::uint64_t pad_at, const fs::path& out) {
  auto in = qs::open_fd(input, O_RDONLY);
  auto p = qs::open_fd(pad, O_RDONLY);
  auto o = qs::open_fd(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!in || !p || !o || ::lseek(p->get(), static_cast<off_t>(pad_at), SEEK_SET) < 0) die("plain copy: open");
  std::vector<std::uint8_t> data(kMiB), key(kMiB);
  for (;;) {
    auto n = qs::read_full(in->get(), data);
    if (!n) die("plain copy: read");
    if (*n == 0) break;
    if (!qs::read_exact(p->get(), std::span(key).first(*n))) die("plain copy: read pad");
    if (!qs::write_all(o->get(), std::span(data).first(*n))) die("plain copy: write");
  }
  if (::fdatasync(o->get()) != 0) die("plain copy: flush");
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::string age_recipient(const fs::path& identity) {
  std::ifstream in(identity);
  for (std::string line; std::getline(in, line);)
    if (auto at = line.find("public key: "); at != std::string::npos) return line.substr(at + 12);
  die("no public key in " + identity.string());
}

// A target for the ratio ours / tool: at most `bound`, or below it when
// `below` (faster than the tool).
struct Target {
  double bound;
  bool below = false;
  bool met(double ratio) const { return below ? ratio < bound : ratio <= bound; }
};
constexpr Target kNearTool{1.3};
constexpr Target kFasterThanTool{1.0, true};

void print(const char* what, const Pair& p, const char* base_what, Target target) {
  const double ratio = p.ours.wall / p.base.wall;
  std::printf("  %-16s %7.3f s (cpu %6.3f s, %4.2fx wall)   %-28s %7.3f s (cpu %6.3f s)   ratio %.3f %s%s %.2f\n", what,
              p.ours.wall, p.ours.cpu, p.ours.cpu / p.ours.wall, base_what, p.base.wall, p.base.cpu, ratio,
              target.met(ratio) ? "" : "MISSES ", target.below ? "<" : "<=", target.bound);
  std::fflush(stdout);
}

void run_in(const fs::path& place, const char* label, const Options& o) {
  std::string tmpl = (place / "loose-speed-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp in " + place.string());
  const fs::path dir = tmpl;
  const std::size_t len = o.mib * kMiB;

  // A plain key file whose pad holds the input and a little more, the input,
  // an age identity.
  qs::KeyHeader h;
  qs::os_random(h.key_uid);
  h.key_len = len + kMiB;
  const fs::path key = dir / "key.dat", input = dir / "input.bin", out = dir / "out.bin";
  write_random_file(key, h.key_len, qs::build_key_header(h));
  write_random_file(input, len);
  const fs::path identity = dir / "age-identity.txt";
  run_tool({"age-keygen", "-o", identity.string()}, "/dev/null", identity, true);
  const std::string recipient = age_recipient(identity);
  warm(input);
  warm(key);
  flush_file(key);
  flush_file(input);

  qs::MemorySecretStore pad_keys;  // the key file is plain: never asked
  const auto key_file = [&] { return qs::KeyFile::open(key, pad_keys); };
  auto tail_key = key_file();
  auto tail = tail_key.tail();
  if (!tail) die(tail.error());
  auto keys = qs::IntegrityKeys::derive((*tail)->span());
  if (!keys) die(keys.error().text);
  const auto opened = [](const fs::path& f) {
    auto in = qs::EncryptedFile::open(f);
    if (!in) die("open " + f.string());
    return std::move(*in);
  };
  const auto ok = [](const auto& r, const char* what) {
    if (!r) die(std::string(what) + " failed");
  };

  std::printf("\n%s: %s, %zu MiB, best of %d runs, %u processors usable, load average %s\n", label, dir.c_str(), o.mib,
              o.runs, qs::usable_cpu_count(), load_average().c_str());
  const fs::path enc_dir = dir / "enc";
  fs::create_directories(enc_dir);
  const fs::path age_enc = dir / "input.bin.age";
  auto clear = [&] {
    remove_quietly(out);
    for (const auto& e : fs::directory_iterator(enc_dir)) remove_quietly(e.path());
  };

  // OCV3. Each side's last output stays for the decryptions.
  auto remove_out = [&] { remove_quietly(out); };
  fs::path v3;
  const Side v3_encrypt{[&] {
                          auto k = key_file();
                          auto r = qs::encrypt_ocv3_plain_name(**keys, k, input, enc_dir, h.key_uid, 0, 0);
                          ok(r, "encrypt_ocv3_plain_name");
                          v3 = *r;
                        },
                        clear};
  const Side v3_decrypt{[&] {
                          auto k = key_file();
                          ok(qs::decrypt_ocv3_file(**keys, k, opened(v3), out, std::nullopt), "decrypt_ocv3_file");
                        },
                        remove_out};
  print("OCV3 encrypt",
        best_of(o.runs, v3_encrypt,
                {[&] {
                   run_tool({"cat", input.string()}, out, out);
                 },
                 remove_out}),
        "cat input > out", kNearTool);
  print("OCV3 encrypt",
        best_of(o.runs, v3_encrypt,
                {[&] {
                   run_tool({"age", "-r", recipient, "-o", age_enc.string(), input.string()}, "", age_enc);
                 },
                 [&] { remove_quietly(age_enc); }}),
        "age -r X25519 encrypt", kFasterThanTool);
  warm(v3);
  warm(age_enc);
  print("OCV3 decrypt",
        best_of(o.runs, v3_decrypt,
                {[&] {
                   run_tool({"cat", v3.string()}, out, out);
                 },
                 remove_out}),
        "cat file.orvx > out", kNearTool);
  print("OCV3 decrypt",
        best_of(o.runs, v3_decrypt,
                {[&] {
                   run_tool({"age", "-d", "-i", identity.string(), "-o", out.string(), age_enc.string()}, "", out);
                 },
                 remove_out}),
        "age -d X25519 decrypt", kFasterThanTool);
  remove_quietly(age_enc);
  clear();

  // OCV2 and OTP1 over the pad's first bytes.
  const std::uint64_t pad_at = qs::kKeyHeaderLen;
  const Side copy_input{[&] { plain_copy(input, key, pad_at, out); }, remove_out};
  fs::path v2;
  print("OCV2 encrypt",
        best_of(o.runs,
                {[&] {
                   auto k = key_file();
                   auto r = qs::encrypt_ocv2_file(**keys, k, input, enc_dir, h.key_uid, pad_at, len, 0, 0);
                   ok(r, "encrypt_ocv2_file");
                   v2 = *r;
                 },
                 clear},
                copy_input),
        "read input + pad, write", kNearTool);
  warm(v2);
  print("OCV2 decrypt",
        best_of(o.runs,
                {[&] {
                   auto k = key_file();
                   ok(qs::decrypt_ocv2_file(**keys, k, opened(v2), out, std::nullopt), "decrypt_ocv2_file");
                 },
                 remove_out},
                {[&] { plain_copy(v2, key, pad_at, out); }, remove_out}),
        "read file + pad, write", kNearTool);
  clear();

  const fs::path otp1 = enc_dir / "input.bin.orvx";
  print("OTP1 encrypt",
        best_of(o.runs,
                {[&] {
                   auto k = key_file();
                   ok(qs::encrypt_otp1_file(k, input, otp1, h.key_uid, pad_at, len), "encrypt_otp1_file");
                 },
                 clear},
                copy_input),
        "read input + pad, write", kNearTool);
  warm(otp1);
  print("OTP1 decrypt",
        best_of(o.runs,
                {[&] {
                   auto k = key_file();
                   ok(qs::decrypt_otp1_file(k, opened(otp1), out), "decrypt_otp1_file");
                 },
                 remove_out},
                {[&] { plain_copy(otp1, key, pad_at, out); }, remove_out}),
        "read file + pad, write", kNearTool);
  clear();
  std::printf("  load average at the end: %s\n", load_average().c_str());

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (!o.cpus.empty()) restrict_cpus(o.cpus);
  std::printf("Loose formats against plain tools (ratio = ours / tool; wall times)%s%s\n",
              o.cpus.empty() ? "" : ", processors ", o.cpus.c_str());
  run_in(o.tmpfs, "tmpfs", o);
  run_in(o.disk, "work disk", o);
  return 0;
}
