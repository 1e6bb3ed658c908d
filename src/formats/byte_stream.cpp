/*
 * Moves bytes between descriptors or a pad reader and their callers through one buffer per stream.
 * Both buffered readers share buffered_read and differ in the refill they hand it; pos_ and len_
 * bound the unread part of the buffer. The sink gathers small writes and needs a flush before its
 * file is finished.
 */
#include "formats/byte_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd.hpp"

namespace qs {

namespace {

IoResult<std::size_t> read_some(int fd, std::span<std::uint8_t> buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    // A read interrupted by a signal is tried again, so EINTR never reaches the caller as an
    // error.
    if (errno != EINTR) return io_fail(IoError::from_errno(errno));
  }
}

// Serves a buffered read: from the buffer when it holds bytes; straight into
// the caller's buffer when it is empty and the request is at least as large;
// otherwise refills the buffer with one read of the underlying source.
template <class Refill>
IoResult<std::size_t> buffered_read(SecretBytes& buf, std::size_t& pos, std::size_t& len, std::span<std::uint8_t> out,
                                    Refill&& refill) {
  if (out.empty()) return 0;
  if (pos == len) {
    // Bypassing the buffer here cannot reorder bytes, since pos == len means nothing unread is
    // left in it.
    if (out.size() >= buf.size()) return refill(out);
    auto got = refill(buf.span());
    if (!got) return got;
    // Set after a successful refill; a failed one leaves pos == len, so the next call refills
    // again.
    pos = 0;
    len = *got;
    if (len == 0) return 0;
  }
  const std::size_t n = std::min(out.size(), len - pos);
  std::memcpy(out.data(), buf.data() + pos, n);
  pos += n;
  return n;
}

}  // namespace

IoResult<std::size_t> read_up_to(ByteSource& src, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = src.read(buf.subspan(got));
    if (!n) return io_fail(n.error());
    // An early end is a short count here; read_exact turns it into an error.
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

IoResult<void> read_exact(ByteSource& src, std::span<std::uint8_t> buf) {
  auto got = read_up_to(src, buf);
  if (!got) return io_fail(got.error());
  if (*got < buf.size()) return io_fail(IoError::unexpected_eof());
  return {};
}

IoResult<std::size_t> FdSource::read(std::span<std::uint8_t> out) {
  return buffered_read(buf_, pos_, len_, out, [&](std::span<std::uint8_t> into) { return read_some(fd_, into); });
}

IoResult<void> FdSink::write_all(std::span<const std::uint8_t> bytes) {
  // With 8000 bytes held, 192 more still fit; 300 more flush the 8000 first and then start the
  // buffer anew.
  if (len_ + bytes.size() <= buf_.size()) {
    std::memcpy(buf_.data() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
    return {};
  }
  if (auto ok = flush(); !ok) return ok;
  if (bytes.size() >= buf_.size()) return write_out(bytes);
  std::memcpy(buf_.data(), bytes.data(), bytes.size());
  len_ = bytes.size();
  return {};
}

IoResult<void> FdSink::flush() {
  if (len_ == 0) return {};
  auto ok = write_out(buf_.span().first(len_));
  // Emptied even when the write failed, so a later flush does not send the same bytes twice.
  len_ = 0;
  return ok;
}

IoResult<void> FdSink::write_out(std::span<const std::uint8_t> bytes) {
  if (auto ok = qs::write_all(fd_, bytes); !ok) return ok;
  behind_.wrote(fd_, bytes.size());
  return {};
}

IoResult<std::size_t> BufferedPadReader::read(std::span<std::uint8_t> out) {
  return buffered_read(buf_, pos_, len_, out, [&](std::span<std::uint8_t> into) { return pad_.read(into); });
}

IoResult<std::uint64_t> BufferedPadReader::seek_to(std::uint64_t position) {
  // The buffered bytes belong to the old position, so they are dropped and zeroed before the pad
  // moves, even if the seek then fails.
  pos_ = len_ = 0;
  secure_zero(buf_.span());
  return pad_.seek_to(position);
}

}  // namespace qs
