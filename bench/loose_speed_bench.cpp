// Speed of the loose formats against plain tools on the same bytes, in one
// run, in a tmpfs folder and on the work disk, on every processor this run
// may use and then on two of them:
//
//   OCV3, OCV2 and OTP1 encrypt and decrypt against `cat` of the same bytes
//     (the input, then the encrypted file): target ratio <= 1.3;
//   OCV3 encrypt and decrypt against `age` with an X25519 recipient
//     (encrypt, and decrypt of age's own file): target faster than age, < 1;
//   OCV2 and OTP1 encrypt and decrypt against reading the input and the pad
//     with 1 MiB reads and writing the output: target <= 1.3.
//
// Every side flushes its output to the device before its clock stops
// (fdatasync after `cat`, `age` and the plain copy, as the formats' writers
// do), so the disk figures compare like with like. Beside each wall time the
// CPU time (user + system, of this process and of the tools it ran) is
// printed with its system part; a stage that spun would show as CPU time far
// above the wall time. Each figure is the best of a few runs, the sides
// taking turns. The load average is printed at the start and the end of
// each folder, and a closing table gathers the ratios to `cat`.
//
//   loose_speed_bench [--mib=N] [--runs=N] [--cpus=LIST] [--two=LIST|none] [--tmpfs=DIR] [--disk=DIR]
//
// --mib: the input's size (256 by default); --cpus: a comma list of
// processors that this run (and the tools it starts) may use, as `taskset -c`;
// --two: the two processors of the second round (by default the first two
// of those the run may use; none skips it); --tmpfs: /dev/shm by default;
// --disk: the folder of this program by default. The files live in a
// temporary folder in each, removed at the end.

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
  std::string two;  // empty: the first two usable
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
    else if (auto v = value("--two="))
      o.two = *v;
    else if (auto v = value("--tmpfs="))
      o.tmpfs = *v;
    else if (auto v = value("--disk="))
      o.disk = *v;
    else
      die("usage: loose_speed_bench [--mib=N] [--runs=N] [--cpus=LIST] [--two=LIST|none] [--tmpfs=DIR] [--disk=DIR]");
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

// The first two processors this process may use, as a list for restrict_cpus.
std::string first_two_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) die(std::string("sched_getaffinity: ") + std::strerror(errno));
  std::string list;
  int found = 0;
  for (int c = 0; c < CPU_SETSIZE && found < 2; ++c)
    if (CPU_ISSET(c, &set)) {
      list += (found++ ? "," : "") + std::to_string(c);
    }
  return found == 2 ? list : "";
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct CpuSeconds {
  double user = 0;
  double sys = 0;
};

// This process's and its waited-for children's processor time.
CpuSeconds cpu_seconds() {
  CpuSeconds c;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage ru{};
    ::getrusage(who, &ru);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    c.user += s(ru.ru_utime);
    c.sys += s(ru.ru_stime);
  }
  return c;
}

struct Time {
  double wall = 1e30;
  double cpu = 0;  // user + system
  double sys = 0;
};

// Wall and CPU time of one run.
Time timed(const std::function<void()>& body) {
  const CpuSeconds c0 = cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  body();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const CpuSeconds c1 = cpu_seconds();
  return {wall, (c1.user - c0.user) + (c1.sys - c0.sys), c1.sys - c0.sys};
}

struct Side {
  std::function<void()> run;
  std::function<void()> before = [] {};  // untimed, ahead of every run: removes the side's output
};

// The best run of our side and of each baseline, all taking turns.
std::vector<Time> best_of(int runs, const std::vector<const Side*>& sides) {
  std::vector<Time> best(sides.size());
  for (int i = 0; i < runs; ++i)
    for (std::size_t k = 0; k < sides.size(); ++k) {
      sides[k]->before();
      const Time t = timed(sides[k]->run);
      if (t.wall < best[k].wall) best[k] = t;
    }
  return best;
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

std::string fmt_ratio(double r) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", r);
  return b;
}

struct Baseline {
  const char* what;
  const Side* side;
  Target target;
  bool is_cat = false;  // gathered into the closing table
};

// One closing-table entry: the ratio to `cat` of an operation in a round.
struct CatRatio {
  std::string round, place, op;
  double ratio;
};
std::vector<CatRatio> cat_ratios;

// Our side against each baseline, one line each.
void compare(const std::string& round, const char* place, const char* what, int runs, const Side& ours,
             const std::vector<Baseline>& bases) {
  std::vector<const Side*> sides{&ours};
  for (const auto& b : bases) sides.push_back(b.side);
  const std::vector<Time> t = best_of(runs, sides);
  for (std::size_t k = 0; k < bases.size(); ++k) {
    const Time& a = t[0];
    const Time& b = t[k + 1];
    const double ratio = a.wall / b.wall;
    const Target target = bases[k].target;
    std::printf(
        "  %-13s %7.3f s (cpu %6.3f s, sys %6.3f s, %4.2fx wall)   %-24s %7.3f s (cpu %6.3f s, sys %6.3f s)   ratio "
        "%.3f %s%s %.2f\n",
        what, a.wall, a.cpu, a.sys, a.cpu / a.wall, bases[k].what, b.wall, b.cpu, b.sys, ratio,
        target.met(ratio) ? "" : "MISSES ", target.below ? "<" : "<=", target.bound);
    if (bases[k].is_cat) cat_ratios.push_back({round, place, what, ratio});
  }
  std::fflush(stdout);
}

// The ratios to `cat`: one line per operation, one column per round and place.
void print_cat_table() {
  std::vector<std::pair<std::string, std::string>> columns;
  std::vector<std::string> ops;
  for (const auto& r : cat_ratios) {
    if (std::find(columns.begin(), columns.end(), std::pair(r.round, r.place)) == columns.end())
      columns.emplace_back(r.round, r.place);
    if (std::find(ops.begin(), ops.end(), r.op) == ops.end()) ops.push_back(r.op);
  }
  std::printf("\nRatios to `cat` (target <= %.2f)\n  %-13s", kNearTool.bound, "");
  for (const auto& [round, place] : columns) std::printf("  %-22s", (place + ", " + round).c_str());
  std::printf("\n");
  for (const auto& op : ops) {
    std::printf("  %-13s", op.c_str());
    for (const auto& col : columns)
      for (const auto& r : cat_ratios)
        if (r.op == op && std::pair(r.round, r.place) == col)
          std::printf("  %-22s", (fmt_ratio(r.ratio) + (kNearTool.met(r.ratio) ? "" : " MISSES")).c_str());
    std::printf("\n");
  }
}

void run_in(const std::string& round, const fs::path& place, const char* label, const Options& o) {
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

  std::printf("\n%s, %s: %s, %zu MiB, best of %d runs, %u processors usable, load average %s\n", label, round.c_str(),
              dir.c_str(), o.mib, o.runs, qs::usable_cpu_count(), load_average().c_str());
  const fs::path enc_dir = dir / "enc";
  fs::create_directories(enc_dir);
  const fs::path age_enc = dir / "input.bin.age";
  auto clear = [&] {
    remove_quietly(out);
    for (const auto& e : fs::directory_iterator(enc_dir)) remove_quietly(e.path());
  };

  // `cat` of a file into the output, flushed.
  const auto cat_of = [&](const fs::path& f) {
    return Side{[&out, f] { run_tool({"cat", f.string()}, out, out); }, [&out] { remove_quietly(out); }};
  };
  const auto go = [&](const char* what, const Side& ours, const std::vector<Baseline>& bases) {
    compare(round, label, what, o.runs, ours, bases);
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
  const Side cat_input = cat_of(input);
  const Side age_encrypt{[&] {
                           run_tool({"age", "-r", recipient, "-o", age_enc.string(), input.string()}, "", age_enc);
                         },
                         [&] { remove_quietly(age_enc); }};
  go("OCV3 encrypt", v3_encrypt,
     {{"cat input > out", &cat_input, kNearTool, true}, {"age -r X25519 encrypt", &age_encrypt, kFasterThanTool}});
  warm(v3);
  warm(age_enc);
  const Side cat_v3 = cat_of(v3);
  const Side age_decrypt{
      [&] {
        run_tool({"age", "-d", "-i", identity.string(), "-o", out.string(), age_enc.string()}, "", out);
      },
      remove_out};
  go("OCV3 decrypt", v3_decrypt,
     {{"cat file.orvx > out", &cat_v3, kNearTool, true}, {"age -d X25519 decrypt", &age_decrypt, kFasterThanTool}});
  remove_quietly(age_enc);
  clear();

  // OCV2 and OTP1 over the pad's first bytes.
  const std::uint64_t pad_at = qs::kKeyHeaderLen;
  const Side copy_input{[&] { plain_copy(input, key, pad_at, out); }, remove_out};
  fs::path v2;
  go("OCV2 encrypt",
     {[&] {
        auto k = key_file();
        auto r = qs::encrypt_ocv2_file(**keys, k, input, enc_dir, h.key_uid, pad_at, len, 0, 0);
        ok(r, "encrypt_ocv2_file");
        v2 = *r;
      },
      clear},
     {{"cat input > out", &cat_input, kNearTool, true}, {"read input + pad, write", &copy_input, kNearTool}});
  warm(v2);
  const Side cat_v2 = cat_of(v2);
  const Side copy_v2{[&] { plain_copy(v2, key, pad_at, out); }, remove_out};
  go("OCV2 decrypt",
     {[&] {
        auto k = key_file();
        ok(qs::decrypt_ocv2_file(**keys, k, opened(v2), out, std::nullopt), "decrypt_ocv2_file");
      },
      remove_out},
     {{"cat file.orvx > out", &cat_v2, kNearTool, true}, {"read file + pad, write", &copy_v2, kNearTool}});
  clear();

  const fs::path otp1 = enc_dir / "input.bin.orvx";
  go("OTP1 encrypt",
     {[&] {
        auto k = key_file();
        ok(qs::encrypt_otp1_file(k, input, otp1, h.key_uid, pad_at, len), "encrypt_otp1_file");
      },
      clear},
     {{"cat input > out", &cat_input, kNearTool, true}, {"read input + pad, write", &copy_input, kNearTool}});
  warm(otp1);
  const Side cat_otp1 = cat_of(otp1);
  const Side copy_otp1{[&] { plain_copy(otp1, key, pad_at, out); }, remove_out};
  go("OTP1 decrypt",
     {[&] {
        auto k = key_file();
        ok(qs::decrypt_otp1_file(k, opened(otp1), out), "decrypt_otp1_file");
      },
      remove_out},
     {{"cat file.orvx > out", &cat_otp1, kNearTool, true}, {"read file + pad, write", &copy_otp1, kNearTool}});
  clear();
  std::printf("  load average at the end: %s\n", load_average().c_str());

  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (!o.cpus.empty()) restrict_cpus(o.cpus);
  const std::string two = o.two.empty() ? first_two_cpus() : o.two == "none" ? "" : o.two;
  std::printf("Loose formats against plain tools (ratio = ours / tool; wall times)%s%s\n",
              o.cpus.empty() ? "" : ", processors ", o.cpus.c_str());
  const std::string all = std::to_string(qs::usable_cpu_count()) + " processors";
  run_in(all, o.tmpfs, "tmpfs", o);
  run_in(all, o.disk, "work disk", o);
  if (!two.empty()) {
    restrict_cpus(two);
    std::printf("\nThe same on two processors (%s)\n", two.c_str());
    const std::string on_two = "processors " + two;
    run_in(on_two, o.tmpfs, "tmpfs", o);
    run_in(on_two, o.disk, "work disk", o);
  }
  print_cat_table();
  return 0;
}
