#pragma once
// The key file of one command, opened once. A command opens the key file of
// the drive it works with at its start and hands this handle by reference to
// every layer below (formats, vault store, pad ranges) instead of a path:
// one descriptor, the header read once, one pad reader over that descriptor
// (an encrypted pad's key read from the secret store at most once), the
// pad's tail and the integrity keys derived from it. Every read goes to the
// same open file, so it cannot change between the steps of the command.
//
// Opening never fails by itself: what went wrong (the open, the header, the
// pad's length or key) is kept and reported by the first step that needs
// that part, in that step's own words, and again, without another attempt,
// by any later one.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/fd.hpp"
#include "base/io_error.hpp"
#include "base/secret_bytes.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_reader.hpp"
#include "platform/secret_store.hpp"

namespace qs {

// Whether a link at the key file's path is followed (a key drive's file) or
// refused as the open's error (the local pad's file, which is never a link).
enum class KeyFileLinks : std::uint8_t { Follow, Refuse };

class KeyFile {
 public:
  // Opens the file for reading and reads its 128-byte header. The store is
  // the one that holds this machine's pad keys; it must outlive the handle.
  static KeyFile open(const std::filesystem::path& path, SecretStore& pad_keys,
                      KeyFileLinks links = KeyFileLinks::Follow);

  KeyFile(KeyFile&&) noexcept;
  KeyFile& operator=(KeyFile&&) noexcept;
  ~KeyFile();

  const std::filesystem::path& path() const { return path_; }
  // The error of open(2), or null when the file is open.
  const IoError* open_error() const { return opened_ ? nullptr : &open_error_; }
  // The header as read once (only meaningful when the file is open).
  const KeyHeaderResult<KeyHeader>& parsed_header() const { return header_; }
  // The open error, else the header or invalid data "key: <display form>".
  IoResult<KeyHeader> header() const;
  IoResult<KeySummary> summary() const;
  // The identity (device and inode) of the open file, for the refusal of an
  // output that is the key file itself; null when it is not open.
  const struct stat* identity() const { return opened_ ? &stat_ : nullptr; }

  // check_key_file_length of the open file (no pad key needed): the open
  // error, "key header: <debug form>", or the length's error.
  IoResult<void> check_length() const;

  // The pad reader over the open descriptor, made on first use: the open
  // error, "key header: <debug form>", or the reader's own error
  // (open_pad_reader). Every user seeks before it reads.
  IoResult<PadReader*> pad();

  // The last 32 logical bytes, read once. The step that failed and its cause.
  struct TailError {
    enum class Step : std::uint8_t { Open, Seek, Read } step;
    IoError error;
  };
  std::expected<const SecretBytes*, TailError> tail_bytes();
  // The same in words: "open key for pad_tail32 '<path>': {}",
  // "seek key tail: {}", "read key tail: {}".
  std::expected<const SecretBytes*, std::string> tail();
  // 64 bytes at logical offset base + offset: "slice_start_abs overflow",
  // "open key: {}", "seek key: {}", "read slice64: {}".
  std::expected<SecretBytes, std::string> slice64(std::uint64_t base, std::uint64_t offset);

  // The integrity keys of this file's tail, once derived (key_pad/drive_keys.hpp).
  const KeySet& keys() const { return keys_; }
  void set_keys(KeySet keys) { keys_ = std::move(keys); }

 private:
  KeyFile(std::filesystem::path path, SecretStore& pad_keys);

  std::filesystem::path path_;
  SecretStore* pad_keys_;
  bool opened_ = false;
  IoError open_error_;
  UniqueFd fd_;
  struct stat stat_ {};
  KeyHeaderResult<KeyHeader> header_;
  std::optional<IoResult<PadReader>> pad_;
  std::optional<std::expected<SecretBytes, TailError>> tail_;
  KeySet keys_;
};

}  // namespace qs
