#include "formats/pad_stream.hpp"

#include <algorithm>
#include <cstring>

#include "formats/block_pipeline.hpp"

namespace qs {

// Whole 32-byte vector lanes, then byte by byte. On x86-64 Linux the loop
// is also built for AVX2 and the loader picks the build that the processor
// runs.
#if defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
void xor_bytes(std::uint8_t* __restrict dst, const std::uint8_t* __restrict src, std::size_t n) {
  using Lane = std::uint8_t __attribute__((vector_size(32)));
  std::size_t i = 0;
  for (; i + sizeof(Lane) <= n; i += sizeof(Lane)) {
    Lane d, s;
    std::memcpy(&d, dst + i, sizeof d);
    std::memcpy(&s, src + i, sizeof s);
    d ^= s;
    std::memcpy(dst + i, &d, sizeof d);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

IoResult<void> MacFeedingWriter::write_all(std::span<const std::uint8_t> bytes) {
  if (auto ok = out_.write_all(bytes); !ok) return ok;
  mac_.update(bytes);
  return {};
}

namespace {

// Which bytes a MAC given to the stream is fed: none, what is written, or
// what is read.
enum class MacOf : std::uint8_t { None, Output, Input };

// The shared algorithm once the pad stands at the range's start. Each
// pipeline buffer holds a data block and, behind it, its pad block. The
// reader thread reads a block's data; the work thread (one, so it meets the
// blocks in order and the pad is read front to back) reads its pad and XORs
// them; the writer thread writes the result. The two reads thus run side by
// side, each on a processor of its own. With a MAC given, a thread of its
// own feeds it the same blocks beside the writer. A MAC of the input needs
// the bytes as read: the XOR then goes into the pad block, which is what is
// written.
IoResult<void> xor_from_position(ByteSource& pad, ByteSource& input, ByteSink& output, std::uint64_t length,
                                 HmacSha256* mac = nullptr, MacOf mac_of = MacOf::None) {
  if (length == 0) return {};
  const std::size_t block = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPadBlockLen));
  const std::uint64_t blocks = length / block + (length % block != 0);
  std::uint64_t remaining = length;
  const bool keep_input = mac && mac_of == MacOf::Input;

  // A block's buffer leaves the reader with k data bytes; the work stage
  // makes it the data XOR the pad (k bytes) or, keeping the input, the data
  // followed at `block` by the XOR (block + k).
  auto fill = [&](std::span<std::uint8_t> buf) -> IoResult<std::size_t> {
    if (remaining == 0) return 0;
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, block));
    auto got = read_up_to(input, buf.first(m));
    if (!got) return io_fail(got.error());
    if (*got == 0) return io_fail(IoError{ErrorKind::UnexpectedEof, std::string(kDataStreamEof)});
    remaining -= *got;
    return *got;
  };
  auto work = [&](PipelineBlock, std::span<std::uint8_t> buf, std::size_t k) -> IoResult<std::size_t> {
    const auto key = buf.subspan(block, k);
    if (auto ok = read_exact(pad, key); !ok) return io_fail(ok.error());
    if (keep_input) {
      xor_bytes(key.data(), buf.data(), k);
      return block + k;
    }
    xor_bytes(buf.data(), key.data(), k);
    return k;
  };
  auto drain = [&](std::span<const std::uint8_t> data) -> IoResult<void> {
    return output.write_all(keep_input ? data.subspan(block) : data);
  };
  const std::size_t workers = pipeline_workers(blocks, false);
  if (!mac) return run_block_pipeline<IoError>(2 * block, workers, fill, work, drain);
  auto tap = [&](std::span<const std::uint8_t> data) -> IoResult<void> {
    mac->update(keep_input ? data.first(data.size() - block) : data);
    return {};
  };
  return run_block_pipeline<IoError>(2 * block, workers, fill, work, drain, tap);
}

}  // namespace

IoResult<void> xor_pad_stream(BufferedPadReader& pad, ByteSource& input, ByteSink& output, std::uint64_t offset,
                              std::uint64_t length) {
  if (auto at = pad.seek_to(offset); !at) return io_fail(at.error());
  return xor_from_position(pad, input, output, length);
}

IoResult<void> xor_pad_stream_v2(BufferedPadReader& pad, ByteSource& input, MacFeedingWriter& output,
                                 std::uint64_t offset, std::uint64_t length) {
  if (auto at = pad.seek_to(offset); !at) return io_fail(at.error());
  return xor_from_position(pad, input, output.sink(), length, &output.mac(), MacOf::Output);
}

IoResult<void> xor_pad_stream_mac_input(BufferedPadReader& pad, ByteSource& input, ByteSink& output,
                                        std::uint64_t offset, std::uint64_t length, HmacSha256& input_mac) {
  if (auto at = pad.seek_to(offset); !at) return io_fail(at.error());
  return xor_from_position(pad, input, output, length, &input_mac, MacOf::Input);
}

IoResult<void> xor_key_pad_stream(PadReader& pad, ByteSource& input, ByteSink& output, std::uint64_t offset,
                                  std::uint64_t length) {
  if (auto at = pad.seek_to(offset); !at) return io_fail(at.error());
  BarePadReader bare(pad);
  return xor_from_position(bare, input, output, length);
}

}  // namespace qs
