#pragma once
// The pad XOR streams: output byte k is input byte k XOR the key file's
// logical byte a + k (a counts from the start of the key file, header
// included), for k = 0 .. n - 1. The transform is its own inverse.
//
// Blocks are 256 KiB. The data of a block is read until the block is full
// or the input ends; an input that ends before a block begins fails with
// "unexpected EOF in data stream" (kind UnexpectedEof), so an input shorter
// than n leaves its transformed bytes in the output and then fails. A pad
// that ends first fails with "failed to fill whole buffer". Errors keep
// their kind; callers put their own step in front of the text.

#include <cstddef>
#include <cstdint>

#include "base/io_error.hpp"
#include "crypto/hmac.hpp"
#include "formats/byte_stream.hpp"
#include "key_pad/pad_reader.hpp"

namespace qs {

inline constexpr std::size_t kPadBlockLen = 256 * 1024;
inline constexpr std::string_view kDataStreamEof = "unexpected EOF in data stream";

// An output that feeds every byte it accepts, once and in order, to a
// running HMAC-SHA256 that the caller owns.
class MacFeedingWriter final : public ByteSink {
 public:
  MacFeedingWriter(ByteSink& out, HmacSha256& mac) : out_(out), mac_(mac) {}
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) override;
  IoResult<void> flush() override { return out_.flush(); }
  // The two halves, for a stream that writes and authenticates on two
  // threads at once (same bytes, same order).
  ByteSink& sink() { return out_; }
  HmacSha256& mac() { return mac_; }

 private:
  ByteSink& out_;
  HmacSha256& mac_;
};

// The pad behind its 8 KiB buffer, the output a buffered file writer.
IoResult<void> xor_pad_stream(BufferedPadReader& pad, ByteSource& input, ByteSink& output, std::uint64_t offset,
                              std::uint64_t length);
// The same into a MacFeedingWriter (OCV2 encryption); its MAC is fed on a
// thread of its own, beside the writes.
IoResult<void> xor_pad_stream_v2(BufferedPadReader& pad, ByteSource& input, MacFeedingWriter& output,
                                 std::uint64_t offset, std::uint64_t length);
// The same into a buffered file writer, with the caller's MAC fed the
// input's bytes (what is read, before the XOR) on a thread of its own: a
// reader that checks a tag over what it decrypts while it decrypts.
IoResult<void> xor_pad_stream_mac_input(BufferedPadReader& pad, ByteSource& input, ByteSink& output,
                                        std::uint64_t offset, std::uint64_t length, HmacSha256& input_mac);
// The pad read directly, into any writer.
IoResult<void> xor_key_pad_stream(PadReader& pad, ByteSource& input, ByteSink& output, std::uint64_t offset,
                                  std::uint64_t length);

// dst[i] ^= src[i] for i < n.
void xor_bytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t n);

}  // namespace qs
