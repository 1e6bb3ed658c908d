// Time of provisioning a key drive from the 20 MiB local pad onto a folder
// volume (provision_dongle_to_usb: the chunk-encrypted pad decrypted through
// the pad reader, written with its header through a 1 MiB buffer, the log
// beside it, file and folder flushed, renamed in), against copying the same
// number of bytes (a plain 128 + 20 MiB key file) with cp in the same run:
//
//   baseline (the target's): cp, then sync of the copy, since provisioning
//     makes its files durable before it answers. Target <= 1.5.
//   plain cp (for reference): into the page cache only.
//
// Each is run in turn, several rounds, and each one's median is kept. The
// local pad's key lives in a MemorySecretStore; the drive folder is under the
// system's temporary folder.

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "crypto/random.hpp"
#include "demo_mode/local_pad.hpp"
#include "drives/local_pad_provision.hpp"
#include "key_pad/key_header.hpp"
#include "platform/memory_secret_store.hpp"
#include "state/app_state.hpp"
#include "state/events.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;

[[noreturn]] void die(const char* what, const std::string& why) {
  std::fprintf(stderr, "provision_bench: %s: %s\n", what, why.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) die("spawn", args[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("run", args[0]);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string dir_template = (fs::temp_directory_path() / "qs-provision-bench-XXXXXX").string();
  if (!::mkdtemp(dir_template.data())) die("mkdtemp", "failed");
  const fs::path dir = dir_template;
  const fs::path demo = dir / "demo";
  const fs::path drive = dir / "drive";
  const fs::path copies = dir / "copies";
  fs::create_directories(drive);
  fs::create_directories(copies);
  ::setenv("QUILLSTAVE_DEMO_ROOT", demo.c_str(), 1);

  auto store = std::make_shared<qs::MemorySecretStore>();
  if (auto enabled = qs::enable_demo_mode(*store); !enabled) die("enable_demo_mode", enabled.error());
  // The baseline's source: a plain key file of the same length.
  const fs::path plain = dir / "plain.dat";
  {
    std::vector<std::uint8_t> bytes(qs::kKeyHeaderLen + qs::kDemoPadLen);
    qs::os_random(bytes);
    std::FILE* f = std::fopen(plain.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
      die("write", plain.string());
  }

  auto state = qs::new_app_state();
  qs::RecordingEventSink events;
  qs::PlatformServices platform;
  platform.secrets = store;
  qs::App app{*state, events, platform};

  std::vector<double> provision, cp_sync, cp_only;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    if (auto r = qs::provision_dongle_to_usb(app, drive.string()); !r) die("provision_dongle_to_usb", r.error());
    provision.push_back(seconds_since(t0));

    const std::string target = (copies / ("synced-" + std::to_string(round))).string();
    t0 = Clock::now();
    run({"cp", plain.string(), target});
    run({"sync", target});
    cp_sync.push_back(seconds_since(t0));

    const std::string cached = (copies / ("cached-" + std::to_string(round))).string();
    t0 = Clock::now();
    run({"cp", plain.string(), cached});
    cp_only.push_back(seconds_since(t0));
  }
  const double p = median(provision), b = median(cp_sync), c = median(cp_only);
  std::printf("Provisioning the 20 MiB local pad onto a folder volume, median of %d rounds\n", kRounds);
  std::printf("  provision_dongle_to_usb:   %8.1f ms\n", p * 1e3);
  std::printf("  cp + sync (baseline):      %8.1f ms\n", b * 1e3);
  std::printf("  cp alone (reference):      %8.1f ms\n", c * 1e3);
  std::printf("  provision / baseline:  %.3f (target <= 1.5)\n", p / b);
  std::printf("  provision / cp alone:  %.3f\n", p / c);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
