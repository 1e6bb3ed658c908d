#pragma once
// Keys and signatures made by the real minisign program, for the updater's tests.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/file_helpers.hpp"

namespace qs::test {

inline std::string base64_of(const std::string& text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// The trusted comment the release tooling (scripts/sign-release) signs a
// download with: the release's version and the file's name.
inline std::string release_comment(const std::string& version, const std::string& file = "quillstave") {
  return "version: " + version + " file: " + file;
}

// One key pair in `dir` (pub.key, sec.key), without a password.
class MinisignKey {
 public:
  MinisignKey(const std::filesystem::path& dir, const std::string& name)
      : pub_(dir / (name + ".pub")), sec_(dir / (name + ".key")) {
    const std::string cmd = "minisign -G -W -p '" + pub_.string() + "' -s '" + sec_.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "minisign -G failed (is the minisign package installed?)";
  }
  // The public-key file's text and its base64 form (the updater's setting).
  std::string public_file() const { return read_text(pub_); }
  std::string public_setting() const { return base64_of(public_file()); }

  // The .minisig text of `file`; legacy: the signature of the file itself
  // rather than of its hash.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1 file:quillstave") const {
    const std::filesystem::path sig = file.string() + ".minisig";
    const std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + sec_.string() + "' -m '" +
                            file.string() + "' -x '" + sig.string() + "' -t '" + trusted_comment + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "minisign -S failed";
    return read_text(sig);
  }

 private:
  std::filesystem::path pub_, sec_;
};

}  // namespace qs::test
