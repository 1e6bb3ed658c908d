/*
 * Recognises a loose file by its first four bytes and reads the clear header that belongs to that
 * kind. open_loose_file comes first and yields the descriptor and kind that the two header readers
 * rely on. Each reader serves two kinds, so the caller picks it by whether the file is sealed.
 */
#include "formats/loose_file.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "formats/ocv2_bytes.hpp"
#include "formats/ocv3_bytes.hpp"

namespace qs {

namespace {

std::optional<LooseKind> loose_kind_of(const FileMagic& magic) {
  if (magic == kMagicOcv3) return LooseKind::Ocv3;
  if (magic == kMagicOcv2) return LooseKind::Ocv2;
  if (magic == kMagicOtp1) return LooseKind::Otp1;
  if (magic == kMagicOrvn) return LooseKind::Orvn;
  return std::nullopt;
}

}  // namespace

std::string_view loose_kind_name(LooseKind kind) {
  switch (kind) {
    case LooseKind::Ocv3:
      return "OCV3";
    case LooseKind::Ocv2:
      return "OCV2";
    case LooseKind::Otp1:
      return "OTP1";
    case LooseKind::Orvn:
      return "ORVN";
  }
  // Reached only by a value outside the four enumerators.
  return "";
}

std::expected<LooseFile, std::string> open_loose_file(const std::filesystem::path& path, std::string_view open_step) {
  auto file = EncryptedFile::open(path);
  if (!file) return std::unexpected(fmt::format("{}: {}", open_step, file.error().text));
  FileMagic magic{};
  // Leaves the descriptor at offset 4, behind the magic. A file shorter than four bytes fails here
  // and not as an unsupported format.
  if (auto ok = read_exact(file->get(), magic); !ok) return std::unexpected("read magic: " + ok.error().text);
  const auto kind = loose_kind_of(magic);
  if (!kind) return std::unexpected("unsupported encrypted file format");
  return LooseFile{std::move(*file), *kind};
}

std::expected<FilePrefix, std::string> read_sealed_prefix(const LooseFile& file) {
  auto bytes = read_file_prefix(file.fd());
  if (!bytes) return std::unexpected(bytes.error());
  if (file.kind == LooseKind::Ocv3) {
    auto p = check_ocv3_magic_version(*bytes);
    if (!p) return std::unexpected("parse OCV3 prefix: " + p.error());
    return *p;
  }
  // Whatever is not OCV3 is parsed as OCV2, so this must be called for sealed kinds only.
  auto p = parse_prefix_v2(*bytes);
  if (!p) return std::unexpected("parse OCV2 prefix: " + p.error());
  return *p;
}

std::expected<PadStreamHeader, std::string> read_pad_stream_header(const LooseFile& file) {
  // The header readers below start at the current position, which is 4 after open_loose_file, so
  // the descriptor goes back to the magic first.
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) return std::unexpected("seek: " + IoError::from_errno(errno).text);
  if (file.kind == LooseKind::Otp1) {
    auto h = read_otp_stream_header(file.fd());
    if (!h) return std::unexpected("parse OTP1 header: " + h.error().text);
    // The shared fields are copied out, and the full header stays in the slot of its kind; which
    // slot is filled tells later code how to read the pad offset.
    return PadStreamHeader{h->key_uid, h->data_length, *h, std::nullopt};
  }
  auto h = read_orvn_header(file.fd());
  if (!h) return std::unexpected("parse ENC header: " + h.error().debug());
  // ORVN calls its length file_size; it lands in data_length, so later range checks treat both
  // kinds alike.
  return PadStreamHeader{h->key_uid, h->file_size, std::nullopt, *h};
}

}  // namespace qs
