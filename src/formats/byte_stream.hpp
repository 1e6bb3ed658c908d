#pragma once
// Byte sources and sinks of the file formats, with the 8 KiB buffering of
// the streams: small reads and writes go through the buffer, large ones
// (a payload chunk, a pad block) pass straight to the descriptor once the
// buffer is empty, so bulk data is never copied twice.
//
// Buffers that may hold plaintext or pad bytes are zeroed when released.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/fd.hpp"
#include "base/io_error.hpp"
#include "base/secret_bytes.hpp"
#include "key_pad/pad_reader.hpp"

namespace qs {

inline constexpr std::size_t kStreamBufferLen = 8 * 1024;

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to buf.size() bytes; 0 means the end (or an empty buffer).
  virtual IoResult<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Accepts every byte or fails.
  virtual IoResult<void> write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual IoResult<void> flush() { return {}; }
};

// Reads until the buffer is full or the source ends; returns the count.
IoResult<std::size_t> read_up_to(ByteSource& src, std::span<std::uint8_t> buf);
// Reads exactly buf.size() bytes; an early end is "failed to fill whole buffer".
IoResult<void> read_exact(ByteSource& src, std::span<std::uint8_t> buf);

// A buffered reader of a descriptor it does not own, from its current offset.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd), buf_(kStreamBufferLen) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
  SecretBytes buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// A buffered writer to a descriptor it does not own. flush() writes out
// what the buffer holds; bytes still buffered when it is destroyed are lost
// (writers flush before they finish a file). The file is written front to
// back, its device writes started as it goes (WriteBehind), so that the
// flush at its end has little left to wait for.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd), buf_(kStreamBufferLen) {}
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) override;
  IoResult<void> flush() override;

 private:
  IoResult<void> write_out(std::span<const std::uint8_t> bytes);

  int fd_;
  SecretBytes buf_;
  std::size_t len_ = 0;
  WriteBehind behind_;
};

// A key file's logical bytes behind an 8 KiB buffer. Seeking drops the
// buffered bytes.
class BufferedPadReader final : public ByteSource {
 public:
  explicit BufferedPadReader(PadReader& pad) : pad_(pad), buf_(kStreamBufferLen) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
  IoResult<std::uint64_t> seek_to(std::uint64_t position);
  std::uint64_t logical_len() const { return pad_.logical_len(); }

 private:
  PadReader& pad_;
  SecretBytes buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// An unbuffered view of a PadReader, read call after call.
class BarePadReader final : public ByteSource {
 public:
  explicit BarePadReader(PadReader& pad) : pad_(pad) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override { return pad_.read(out); }

 private:
  PadReader& pad_;
};

}  // namespace qs
