#pragma once
// Helpers of the import and decryption tests: a runner with one key drive
// ("usb", a plain pad) and one vault mirrored in two folders, its calls, and
// small values.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/runner_fixture.hpp"
#include "crypto/random.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/pad_log.hpp"
#include "support/key_files.hpp"

namespace qs::test {

// An object id as replies and error texts write it.
inline std::string hex_id(std::uint64_t id) { return fmt::format("{:016x}", id); }

// n bytes from the random source: file contents that no test could guess.
inline std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  os_random(b);
  return b;
}

class VaultRunner : public RunnerTest {
 protected:
  VaultRunner() : RunnerTest({"usb"}) {
    std::filesystem::create_directories(volume("usb"));
    plug(kRoleMaster);
    keys_ = *IntegrityKeys::derive(key_.tail());
    a_ = location("primary");
    b_ = location("mirror");
    InvokeJson locs = InvokeJson::array();
    for (const std::filesystem::path& l : {a_, b_})
      locs.push_back({{"kind", 0}, {"locator", l.string()}, {"display_name", l.filename().string()}, {"active", true}});
    InvokeResult r = call("create_vault_cmd", {{"req", {{"name", "v"}, {"locations", locs}}}});
    EXPECT_TRUE(r.ok) << err_text(r);
    v_ = r.ok ? (*r.ok)["vault_id"].get<std::uint64_t>() : 0;
  }

  std::filesystem::path key_path() const { return volume("usb") / ".USBKEY01.dat"; }
  std::filesystem::path log_path() const { return volume("usb") / otpl_file_name(test_uid()); }
  // The drive's key file written in the role (the same pad), and a rescan.
  void plug(std::uint8_t role) {
    key_ = write_key_file(key_path(), {.role = role});
    EXPECT_TRUE(call("dongle_scan_now").ok);
  }

  InvokeResult import(const std::vector<std::string>& paths, std::optional<std::string> parent = std::nullopt) {
    InvokeJson args = {{"vaultId", v_}, {"paths", paths}};
    if (parent) args["parentObjectIdHex"] = *parent;
    return call("import_into_vault", args);
  }
  InvokeResult decrypt(const std::vector<std::string>& ids, const std::filesystem::path& dest) {
    return call("decrypt_vault_objects", {{"vaultId", v_}, {"fileObjectIdsHex", ids}, {"destPath", dest.string()}});
  }

  TestKeyFile key_;
  std::unique_ptr<IntegrityKeys> keys_;
  std::filesystem::path a_, b_;
  std::uint64_t v_ = 0;
};

}  // namespace qs::test
