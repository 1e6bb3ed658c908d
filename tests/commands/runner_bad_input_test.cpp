// The real runner under contention and bad input: several runners changing one
// catalogue at once, FIFOs where files belong, NUL bytes inside text
// arguments.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "key_pad/pad_fixture.hpp"
#include "runner_fixture.hpp"

namespace qs {
namespace {

namespace fs = std::filesystem;
using test::err_text;
using test::InvokeJson;
using test::InvokeResult;

constexpr std::uint64_t kHostilePadLen = 8192;

class RunnerBadInput : public test::RunnerTest {
 protected:
  RunnerBadInput() : RunnerTest({"usb"}) { fs::create_directories(volume("usb")); }

  void plug() {
    test::write_test_plain_pad(key_path(), test::test_header(kHostilePadLen), test::known_bytes(kHostilePadLen, 5));
    ASSERT_TRUE(call("dongle_scan_now").ok);
  }
  fs::path key_path() const { return volume("usb") / ".USBKEY01.dat"; }
  fs::path log_path() const { return volume("usb") / otpl_file_name(test::test_uid()); }
  test::InvokeEnv env() const {
    return {{"QUILLSTAVE_TEST_VOLUMES", volume("usb").string()},
            {"QUILLSTAVE_DEMO_ROOT", demo_root().string()},
            {"QUILLSTAVE_SECRET_STORE", "file"}};
  }
};

// Opens a FIFO for writing once the call has waited this long, so that a
// runner stuck in open(2) on it comes back (and the test fails instead of
// hanging); tells whether it had to.
class FifoWatchdog {
 public:
  explicit FifoWatchdog(fs::path fifo) : fifo_(std::move(fifo)), thread_([this] { run(); }) {}
  ~FifoWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, std::chrono::seconds(3), [&] { return done_; })) return;
    fired_ = true;
    while (!done_) {
      const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      wake_.wait_for(lock, std::chrono::milliseconds(50), [&] { return done_; });
    }
  }
  fs::path fifo_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// Every change of the catalogue holds the log's lock from its load to its
// save: runners creating vaults at once lose none and never give one id twice.
TEST_F(RunnerBadInput, SeveralRunnersCreatingVaultsAtOnceKeepEveryVault) {
  plug();
  constexpr int kRunners = 4;
  constexpr int kEach = 6;
  const fs::path loc = location("loc");
  std::vector<std::unique_ptr<test::InvokeClient>> runners;
  for (int i = 0; i < kRunners; ++i) {
    runners.push_back(std::make_unique<test::InvokeClient>(env()));
    ASSERT_TRUE(runners.back()->call("dongle_scan_now").ok);
  }
  std::vector<std::vector<std::string>> errors(kRunners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRunners; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        const InvokeJson req = {
            {"name", "v" + std::to_string(i) + "-" + std::to_string(k)},
            {"locations", {{{"kind", 0}, {"locator", loc.string()}, {"display_name", "L"}, {"active", true}}}}};
        InvokeResult r = runners[i]->call("create_vault_cmd", {{"req", req}});
        if (!r.ok) errors[i].push_back(r.err.value_or("?"));
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_TRUE(e.empty()) << e.front();

  InvokeResult listed = call("list_vaults_cmd");
  ASSERT_TRUE(listed.ok) << listed.err.value_or("");
  std::set<std::uint64_t> ids;
  std::set<std::string> names;
  for (const auto& v : *listed.ok) {
    ids.insert(v["vault_id"].get<std::uint64_t>());
    names.insert(v["name"].get<std::string>());
  }
  EXPECT_EQ(listed.ok->size(), std::size_t{kRunners * kEach});
  EXPECT_EQ(ids.size(), std::size_t{kRunners * kEach});
  EXPECT_EQ(names.size(), std::size_t{kRunners * kEach});
}

// A FIFO (or any file that is not a regular one) is refused at once, where
// open(2) would wait for a writer forever, and the program with it.
TEST_F(RunnerBadInput, AFifoInPlaceOfAFileIsRefusedAtOnce) {
  plug();
  const fs::path fifo = dir_ / "file.orvx";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* cmd;
    InvokeJson args;
    std::string error;
  };
  const std::string refused(kNotRegularFile);
  const Case cases[] = {
      {"parse_encrypted_header", {{"path", fifo.string()}}, "open encrypted file: " + refused},
      {"decrypt_encrypted_file", {{"filePath", fifo.string()}}, "open encrypted: " + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    FifoWatchdog watchdog(fifo);
    EXPECT_EQ(err_text(call(c.cmd, c.args)), c.error);
    EXPECT_FALSE(watchdog.fired());
  }

  // The catalogue's log, and a reservation's.
  ASSERT_EQ(::mkfifo(log_path().c_str(), 0600), 0);
  const fs::path data = dir_ / "data.bin";
  test::spit(data, std::vector<std::uint8_t>{1, 2, 3});
  for (const char* cmd : {"list_vaults_cmd", "reserve_pad_for_file"}) {
    SCOPED_TRACE(cmd);
    FifoWatchdog watchdog(log_path());
    const std::string text = err_text(call(
        cmd, cmd == std::string("list_vaults_cmd") ? InvokeJson::object() : InvokeJson{{"filePath", data.string()}}));
    EXPECT_TRUE(text.ends_with(refused)) << text;
    EXPECT_FALSE(watchdog.fired());
  }
}

// A NUL would cut a path short in every system call (a file decrypted under
// another name) and hide in a name.
TEST_F(RunnerBadInput, APathOrANameHoldingANulIsRefused) {
  plug();
  const fs::path real = dir_ / "real.orvx";
  test::spit(real, std::vector<std::uint8_t>(100, 0));
  const std::string cut = real.string() + std::string("\0", 1) + ".tail";
  const fs::path loc = location("loc");
  const std::string nul_name = std::string("a\0b", 3);
  const auto invalid = [](const std::string& key, const std::string& cmd, const std::string& what) {
    return "invalid args `" + key + "` for command `" + cmd + "`: " + what + " contains a NUL character";
  };
  struct Case {
    const char* cmd;
    InvokeJson args;
    std::string error;
  };
  const Case cases[] = {
      {"decrypt_encrypted_file", {{"filePath", cut}}, invalid("filePath", "decrypt_encrypted_file", "path")},
      {"decrypt_encrypted_file",
       {{"filePath", real.string()}, {"outPath", dir_.path().string() + std::string("\0", 1)}},
       invalid("outPath", "decrypt_encrypted_file", "path")},
      {"parse_encrypted_header", {{"filePath", cut}}, invalid("filePath", "parse_encrypted_header", "path")},
      {"encrypt_with_reservation", {{"filePath", cut}}, invalid("filePath", "encrypt_with_reservation", "path")},
      {"reserve_pad_for_file", {{"filePath", cut}}, invalid("filePath", "reserve_pad_for_file", "path")},
      {"expand_paths_to_files", {{"paths", {real.string(), cut}}}, invalid("paths", "expand_paths_to_files", "path")},
      {"create_quick_zip",
       {{"paths", {real.string()}}, {"destDir", dir_.path().string()}, {"zipName", nul_name}},
       invalid("zipName", "create_quick_zip", "name")},
      {"rename_vault_cmd", {{"vaultId", 1}, {"newName", nul_name}}, invalid("newName", "rename_vault_cmd", "name")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(err_text(call(c.cmd, c.args)), c.error);
  }
  EXPECT_FALSE(fs::exists(dir_ / "real"));

  // A vault's name and its locators, inside the request record.
  const InvokeJson location_row = {{"kind", 0}, {"locator", loc.string()}, {"display_name", "L"}, {"active", true}};
  InvokeJson bad_locator = location_row;
  bad_locator["locator"] = loc.string() + std::string("\0", 1) + "x";
  const std::string by_name =
      err_text(call("create_vault_cmd", {{"req", {{"name", nul_name}, {"locations", {location_row}}}}}));
  const std::string by_locator =
      err_text(call("create_vault_cmd", {{"req", {{"name", "ok"}, {"locations", {bad_locator}}}}}));
  EXPECT_TRUE(by_name.ends_with("vault name contains a NUL character")) << by_name;
  EXPECT_TRUE(by_locator.ends_with("location locator contains NUL")) << by_locator;
  EXPECT_EQ(test::ok_text(call("list_vaults_cmd")), "[]");
}

}  // namespace
}  // namespace qs
