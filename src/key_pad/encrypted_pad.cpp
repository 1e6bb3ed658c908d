/*
 * Creates encrypted pad files and converts plain ones, ending in both cases with a pad of the
 * expected role, uid and length at the given path. ensure_encrypted_pad picks the case: no file
 * leads to a pad of random bytes, an encrypted file is only checked, and a plain one is copied
 * through encryption. New pads are written by write_encrypted_pad to a temporary sibling, drawing
 * plaintext from a PadSource, and put in place by replace_with_backup. That order keeps the old
 * pad until the complete new one has its name.
 */
#include "key_pad/encrypted_pad.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/secret_bytes.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "crypto/xchacha20poly1305.hpp"
#include "files/temp_file.hpp"
#include "key_pad/key_file.hpp"
#include "key_pad/key_pad_texts.hpp"
#include "key_pad/pad_fek.hpp"
#include "key_pad/pad_reader.hpp"
#include "key_pad/secure_delete.hpp"

namespace qs {

namespace {

namespace fs = std::filesystem;

template <class... Args>
std::unexpected<std::string> fail_with(fmt::format_string<Args...> text, Args&&... args) {
  return std::unexpected(fmt::format(text, std::forward<Args>(args)...));
}

// The target with its extension replaced by "bak" and a random number.
fs::path backup_path(const fs::path& target) {
  fs::path backup = target;
  // For "key.dat" and the number 7 this gives "key.bak7", which no longer ends in ".dat".
  backup.replace_extension(fmt::format("bak{}", random_u32()));
  return backup;
}

KeyHeader new_pad_header(std::uint8_t role, const KeyUid& key_uid, const Name8& key_name, const Name8& dongle_name,
                         std::uint64_t key_len) {
  // The encryption fields are not set here; write_encrypted_pad fills them in on its own copy.
  KeyHeader h;
  h.version = kKeyVersion;
  h.role = role;
  h.key_uid = key_uid;
  h.key_name = key_name;
  h.dongle_name = dongle_name;
  h.key_len = key_len;
  return h;
}

// Drawn anew for each pad written, because chunk indexes restart at 0 in every file.
NoncePrefix fresh_nonce_prefix() {
  NoncePrefix nonce{};
  os_random(nonce);
  return nonce;
}

// A new encrypted pad of fresh random bytes, written beside `path` and moved there.
std::expected<void, std::string> create_encrypted_pad(SecretStore& pad_keys, const fs::path& path,
                                                      const KeyHeader& header) {
  const NoncePrefix nonce = fresh_nonce_prefix();
  // The file key is obtained before the pad file is written, so a failure here leaves no temporary
  // file.
  auto fek = store_pad_fek(pad_keys, header.key_uid);
  if (!fek) return std::unexpected(fek.error());
  const fs::path tmp = pad_temp_path(path, "pad");
  if (auto w = write_encrypted_pad(tmp, header, nonce, kPadChunkSize, fek->span(), random_pad_source()); !w) {
    (void)::unlink(to_long_path(tmp).c_str());
    return fail_with("write encrypted pad tmp '{}': {}", path_display(tmp), w.error().text);
  }
  // The path held nothing when the caller looked, but replace_with_backup looks again and would
  // set aside a file that appeared since.
  if (auto r = replace_with_backup(tmp, path, BackupDisposal::SecureDelete); !r)
    return fail_with("finalize encrypted pad '{}': {}", path_display(path), r.error().text);
  return {};
}

}  // namespace

PadSource pad_source_from_fd(int fd) {
  // Only the descriptor's number is captured: the caller keeps it open while the source is in use,
  // and each call continues where the last one stopped.
  return [fd](std::span<std::uint8_t> out) { return read_exact(fd, out); };
}

PadSource random_pad_source() {
  return [](std::span<std::uint8_t> out) -> IoResult<void> {
    os_random(out);
    return {};
  };
}

IoResult<void> write_encrypted_pad(const std::filesystem::path& path, KeyHeader header, const NoncePrefix& nonce_prefix,
                                   std::uint32_t chunk_size, std::span<const std::uint8_t> fek,
                                   const PadSource& source) {
  // With chunks of 0 bytes the loop below would never advance.
  if (chunk_size == 0) return io_fail(IoError::invalid_input(std::string(kPadChunkSizeZero)));
  // Must come before the header is written and before the first chunk, since nonces and associated
  // data are derived from this header.
  header.set_encryption(nonce_prefix, chunk_size);
  auto aead = XChaCha20Poly1305::create(fek);
  if (!aead) return io_fail(aead.error());
  // New, private, never through a link.
  auto fd = create_exclusive(path);
  if (!fd) return io_fail(fd.error());
  if (auto r = write_all(fd->get(), build_key_header(header)); !r) return r;

  // One chunk's plaintext, sealed in place into the same buffer.
  const std::uint64_t largest = std::max<std::uint64_t>(1, std::min<std::uint64_t>(chunk_size, header.key_len));
  // The largest chunk is the smaller of chunk_size and key_len, but at least 1, so an empty pad
  // still gets a valid buffer although no chunk is written.
  SecretBytes chunk(static_cast<std::size_t>(largest) + kPadChunkTagLen);
  std::uint64_t index = 0;
  std::size_t len = 0;
  // A key_len of 10 with chunk_size 4 gives chunks 0, 1 and 2 of 4, 4 and 2 bytes. `len` is
  // declared outside the loop because the step expression adds it to `done`.
  for (std::uint64_t done = 0; done < header.key_len; done += len, ++index) {
    len = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, header.key_len - done));
    const auto plain = chunk.span().first(len);
    if (auto r = source(plain); !r) return r;
    // Starts at the same byte as `plain` and is longer by the tag, so sealing overwrites the
    // plaintext.
    const auto sealed = chunk.span().first(len + kPadChunkTagLen);
    const PadChunkAad ad = pad_chunk_aad(header, index, static_cast<std::uint32_t>(len));
    if (!aead->seal(pad_chunk_nonce(header, index), ad, plain, sealed))
      return io_fail(IoError::invalid_data("pad chunk encrypt failed"));
    if (auto r = write_all(fd->get(), sealed); !r) return r;
  }
  // The pad must be on the device before it replaces anything: a conversion
  // securely deletes the only plain copy right after.
  if (::fsync(fd->get()) != 0) return io_fail(IoError::from_errno(errno).context("flush pad file"));
  // The result of closing is returned too, so an error reported only at that point still fails the
  // write.
  return fd->close();
}

fs::path pad_temp_path(const fs::path& target, std::string_view tag) {
  std::string name = target.filename().native();
  // An empty or non-UTF-8 file name is replaced by a fixed one, so the temporary name can be
  // formatted and shown as text.
  if (name.empty() || !is_valid_utf8(name)) name = "pad";
  // Target "k.dat", tag "pad" and random number 42 give ".tmp.pad.k.dat.0000002a.part". It stays
  // in the target's folder, so a rename can move it into place.
  return target.parent_path() / fmt::format(".tmp.{}.{}.{:08x}.part", tag, name, random_u32());
}

IoResult<void> replace_with_backup(const fs::path& temporary, const fs::path& target, BackupDisposal disposal) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link at the target counts as existing and is set
  // aside as a link.
  if (::lstat(to_long_path(target).c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return io_fail(IoError::from_errno(err));
    return rename_replacing(temporary, target);
  }
  const fs::path backup = backup_path(target);
  if (auto r = rename_path(target, backup); !r) return r;
  // For a moment the target's name is vacant. If the new file can't take it, the old one is moved
  // back, and the error returned is that of the failed move.
  if (auto r = rename_path(temporary, target); !r) {
    (void)rename_path(backup, target);
    return r;
  }
  // The old file goes only once the new one's name is durable.
  if (auto r = flush_folder_of(target); !r) return r;
  if (disposal == BackupDisposal::SecureDelete) {
    // The new pad is already in place, so a failed deletion is only reported as a warning and the
    // call still succeeds.
    if (auto gone = secure_delete_file(backup); !gone)
      std::fprintf(stderr, "[replace_with_backup] warn: %s\n", gone.error().c_str());
  } else {
    (void)::unlink(to_long_path(backup).c_str());
  }
  return {};
}

std::expected<void, std::string> ensure_encrypted_pad(SecretStore& pad_keys, const fs::path& path, std::uint8_t role,
                                                      const KeyUid& key_uid, const Name8& key_name,
                                                      const Name8& dongle_name, std::uint64_t key_len) {
  const std::string shown = path_display(path);
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    // Folders that already exist are not an error, so this can run on every call.
    fs::create_directories(to_long_path(parent), ec);
    if (ec) return fail_with("create key dir '{}': {}", path_display(parent), ec.message());
  }
  struct stat st {};
  if (::stat(to_long_path(path).c_str(), &st) != 0) {
    const int err = errno;
    // Only ENOENT leads to creation. Any other error may hide an existing pad, which a new random
    // one must not replace.
    if (err != ENOENT) return fail_with("stat key file '{}': {}", shown, errno_text(err));
    return create_encrypted_pad(pad_keys, path, new_pad_header(role, key_uid, key_name, dongle_name, key_len));
  }

  // From here the file exists, so its names are not compared: key_name and dongle_name matter only
  // for a new pad.
  KeyFile key = KeyFile::open(path, pad_keys);
  return ensure_encrypted_pad(pad_keys, key, role, key_uid, key_len);
}

std::expected<void, std::string> ensure_encrypted_pad(SecretStore& pad_keys, KeyFile& key, std::uint8_t role,
                                                      const KeyUid& key_uid, std::uint64_t key_len) {
  const fs::path& path = key.path();
  const std::string shown = path_display(path);
  if (const IoError* failed = key.open_error()) return fail_with(kOpenKeyFileAt, shown, failed->text);
  const auto& header = key.parsed_header();
  if (!header) return fail_with(kReadKeyHeaderAt, shown, header.error().debug());
  // Role, uid and length are all compared before anything is written, so a pad that belongs
  // elsewhere is left as it is.
  if (header->role != role) return fail_with("key role mismatch: expected={} got={}", role, header->role);
  if (header->key_uid != key_uid) return fail_with("key_uid mismatch");
  if (header->key_len != key_len) return fail_with("key_len mismatch: expected={} got={}", key_len, header->key_len);

  if (header->is_encrypted()) {
    // Opening is itself the check: the pad is not used here, but a failure to open it is reported
    // now.
    if (auto opened = key.pad(); !opened) return fail_with("open encrypted pad '{}': {}", shown, opened.error().text);
    return {};
  }

  // A plain pad: convert it.
  const NoncePrefix nonce = fresh_nonce_prefix();
  auto fek = store_pad_fek(pad_keys, key_uid);
  if (!fek) return std::unexpected(fek.error());
  // Checked ahead of the sum below, which adds key_len to the header length.
  if (key_len > kMaxKeyLen) return fail_with(kPadSizeOverflow);
  const auto size = static_cast<std::uint64_t>(key.identity()->st_size);
  // With the 128-byte header and a key_len of 1000 the file needs at least 1128 bytes. A longer
  // file passes, and only key_len bytes of pad are copied.
  if (size < kKeyHeaderLen + key_len) return fail_with("key file is truncated");
  // The second handle is the source: its position stands at 128, so the pad
  // bytes follow in order. Both stay open until the replacement is done.
  auto second = open_fd(to_long_path(path), O_RDONLY);
  if (!second) return fail_with(kOpenKeyFileAt, shown, second.error().text);
  auto source_header = read_key_header(second->get());
  if (!source_header) return fail_with(kReadKeyHeaderAt, shown, source_header.error().debug());
  const fs::path tmp = pad_temp_path(path, "padmig");
  // The file's own header is passed on, so its names and uid carry over and only the encryption
  // fields are replaced.
  if (auto w = write_encrypted_pad(tmp, *source_header, nonce, kPadChunkSize, fek->span(),
                                   pad_source_from_fd(second->get()));
      !w) {
    (void)::unlink(to_long_path(tmp).c_str());
    return fail_with("migrate pad tmp '{}': {}", path_display(tmp), w.error().text);
  }
  // The backup is the plain pad, hence the secure deletion rather than a simple unlink.
  if (auto r = replace_with_backup(tmp, path, BackupDisposal::SecureDelete); !r)
    return fail_with("finalize pad migration '{}': {}", shown, r.error().text);
  return {};
}

}  // namespace qs
