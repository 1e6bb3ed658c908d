#pragma once
// One runner process of the pad tests, with the calls they make: a rescan,
// reservations, loose files encrypted and decrypted. Each runner sees only
// the folders given as its volumes; runners of one test share the test's
// data folder, as runs of the program on one computer do.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "runner_fixture.hpp"
#include "support/invoke_client.hpp"

namespace qs::test {

struct ReservedRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

class PadRunner {
 public:
  PadRunner(const std::filesystem::path& volume, const std::filesystem::path& demo_root)
      : client_({{"QUILLSTAVE_TEST_VOLUMES", volume.string()},
                 {"QUILLSTAVE_DEMO_ROOT", demo_root.string()},
                 {"QUILLSTAVE_SECRET_STORE", "file"}}) {}

  InvokeResult call(std::string_view cmd, const InvokeJson& args = InvokeJson::object()) {
    return client_.call(cmd, args);
  }
  void scan() { ASSERT_TRUE(call("dongle_scan_now").ok); }

  // The range handed out for the file, or the refusal's text.
  std::pair<std::optional<ReservedRange>, std::string> reserve(const std::filesystem::path& file) {
    InvokeResult r = call("reserve_pad_for_file", {{"filePath", file.string()}});
    if (!r.ok) return {std::nullopt, r.err.value_or("?")};
    return {ReservedRange{(*r.ok)["start_offset"].get<std::uint64_t>(), (*r.ok)["end_offset"].get<std::uint64_t>()},
            ""};
  }
  std::uint64_t used() {
    InvokeResult r = call("get_pad_usage");
    EXPECT_TRUE(r.ok) << err_text(r);
    return r.ok ? (*r.ok)["used"].get<std::uint64_t>() : 0;
  }

  // Encrypts the file into `out` (a range for OTP1 and OCV2, none for OCV3);
  // the encrypted file's path, empty on failure.
  std::filesystem::path encrypt(const std::filesystem::path& file, const std::filesystem::path& out,
                                const std::string& mode, std::optional<ReservedRange> range = std::nullopt) {
    InvokeJson args = {{"filePath", file.string()}, {"outPath", out.string()}, {"filenameMode", mode}};
    if (range) {
      args["startOffset"] = range->start;
      args["endOffset"] = range->end;
    }
    InvokeResult r = call("encrypt_with_reservation", args);
    EXPECT_TRUE(r.ok) << mode << ": " << err_text(r);
    return r.ok ? std::filesystem::path((*r.ok)["output_path"].get<std::string>()) : std::filesystem::path();
  }
  // Reserves and encrypts: the encrypted file and its range.
  std::pair<std::filesystem::path, ReservedRange> encrypt_with_range(const std::filesystem::path& file,
                                                                     const std::filesystem::path& out,
                                                                     const std::string& mode) {
    auto [range, why] = reserve(file);
    EXPECT_TRUE(range) << why;
    if (!range) return {};
    return {encrypt(file, out, mode, range), *range};
  }
  // Decrypts into `back`; the plaintext's path, or the refusal's text.
  std::pair<std::filesystem::path, std::string> decrypt(const std::filesystem::path& encrypted,
                                                        const std::filesystem::path& back) {
    std::filesystem::create_directories(back);
    InvokeResult r = call("decrypt_encrypted_file", {{"filePath", encrypted.string()}, {"outPath", back.string()}});
    if (!r.ok) return {{}, r.err.value_or("?")};
    return {std::filesystem::path((*r.ok)["output_path"].get<std::string>()), ""};
  }

 private:
  InvokeClient client_;
};

}  // namespace qs::test
