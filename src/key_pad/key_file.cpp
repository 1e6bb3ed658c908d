/*
 * Opens a key file once and serves its header, pad reader, tail and slices from that one
 * descriptor. Opening records the outcome of the open and of the header read; the reader and the
 * tail are made on first use and their result, value or error, is kept. The tail and the slices go
 * through the same reader and so share its position, which is why each seeks before reading.
 */
#include "key_pad/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "key_pad/key_pad_texts.hpp"

namespace qs {

namespace fs = std::filesystem;

// The header starts as an error, so a handle whose open fails never shows a parsed header.
KeyFile::KeyFile(fs::path path, SecretStore& pad_keys)
    : path_(std::move(path)),
      pad_keys_(&pad_keys),
      header_(std::unexpected(KeyHeaderError{KeyHeaderError::Io{"key file not open"}})) {}

// The reader and the tail live inside the handle, so pointers from pad() and tail_bytes() must be
// fetched again after a move.
KeyFile::KeyFile(KeyFile&&) noexcept = default;
KeyFile& KeyFile::operator=(KeyFile&&) noexcept = default;
KeyFile::~KeyFile() = default;

KeyFile KeyFile::open(const fs::path& path, SecretStore& pad_keys, KeyFileLinks links) {
  KeyFile key(path, pad_keys);
  auto fd = open_regular_fd(to_long_path(path), O_RDONLY | (links == KeyFileLinks::Refuse ? O_NOFOLLOW : 0));
  if (!fd) {
    key.open_error_ = std::move(fd.error());
    return key;
  }
  // Taken from the descriptor rather than the path, so the identity is that of the file actually
  // opened. On failure the local descriptor closes and the handle stays unopened.
  if (::fstat(fd->get(), &key.stat_) != 0) {
    key.open_error_ = IoError::from_errno(errno);
    return key;
  }
  key.fd_ = std::move(*fd);
  // Set only once descriptor and identity are both in place, as identity() and the later steps
  // rely on it. A bad header does not undo it; that error stays in header_.
  key.opened_ = true;
  key.header_ = read_key_header(key.fd_.get());
  return key;
}

IoResult<KeyHeader> KeyFile::header() const {
  if (!opened_) return io_fail(open_error_);
  if (!header_) return io_fail(IoError::invalid_data(step_text(kLeadKey, header_.error().display())));
  return *header_;
}

IoResult<KeySummary> KeyFile::summary() const {
  auto h = header();
  if (!h) return io_fail(h.error());
  return summary_of(*h);
}

IoResult<void> KeyFile::check_length() const {
  if (!opened_) return io_fail(open_error_);
  if (!header_) return io_fail(IoError::invalid_data(step_text(kLeadKeyHeader, header_.error().debug())));
  return check_key_file_length(fd_.get(), *header_);
}

// The outer optional tells whether an attempt was made, the inner result how it ended, so a
// failure is kept and returned again without reopening the reader.
IoResult<PadReader*> KeyFile::pad() {
  if (!pad_) {
    if (!opened_)
      pad_.emplace(std::unexpected(open_error_));
    else if (!header_)
      pad_.emplace(std::unexpected(IoError::invalid_data(step_text(kLeadKeyHeader, header_.error().debug()))));
    else
      pad_.emplace(open_pad_reader(fd_.get(), *header_, *pad_keys_));
  }
  if (!*pad_) return io_fail(pad_->error());
  return &**pad_;
}

std::expected<const SecretBytes*, KeyFile::TailError> KeyFile::tail_bytes() {
  if (!tail_) {
    tail_.emplace([&]() -> std::expected<SecretBytes, TailError> {
      auto reader = pad();
      if (!reader) return std::unexpected(TailError{TailError::Step::Open, reader.error()});
      // For a pad of 1000 logical bytes this seeks to 968, and the read then takes the last 32.
      if (auto at = (*reader)->seek(SeekFrom::End, -static_cast<std::int64_t>(kPadTailLen)); !at)
        return std::unexpected(TailError{TailError::Step::Seek, at.error()});
      SecretBytes tail(kPadTailLen);
      if (auto r = (*reader)->read_exact(tail.span()); !r)
        return std::unexpected(TailError{TailError::Step::Read, r.error()});
      return tail;
    }());
  }
  if (!*tail_) return std::unexpected(tail_->error());
  return &**tail_;
}

std::expected<const SecretBytes*, std::string> KeyFile::tail() {
  auto tail = tail_bytes();
  if (tail) return *tail;
  const IoError& e = tail.error().error;
  switch (tail.error().step) {
    case TailError::Step::Open:
      return std::unexpected(fmt::format("open key for pad_tail32 '{}': {}", path_display(path_), e.text));
    case TailError::Step::Seek:
      return std::unexpected("seek key tail: " + e.text);
    // Leaves the switch for the return below it, so every path through the function ends in a
    // return.
    case TailError::Step::Read:
      break;
  }
  return std::unexpected("read key tail: " + e.text);
}

// Base 4096 and offset 64 read the bytes 4160 to 4223. The sum is checked before the pad is
// touched, because a wrapped one would point near the start of the pad and yield the wrong bytes.
std::expected<SecretBytes, std::string> KeyFile::slice64(std::uint64_t base, std::uint64_t offset) {
  std::uint64_t start = 0;
  if (__builtin_add_overflow(base, offset, &start)) return std::unexpected("slice_start_abs overflow");
  auto reader = pad();
  if (!reader) return std::unexpected("open key: " + reader.error().text);
  if (auto at = (*reader)->seek_to(start); !at) return std::unexpected("seek key: " + at.error().text);
  SecretBytes slice(kPadSliceLen);
  if (auto r = (*reader)->read_exact(slice.span()); !r) return std::unexpected("read slice64: " + r.error().text);
  return slice;
}

}  // namespace qs
