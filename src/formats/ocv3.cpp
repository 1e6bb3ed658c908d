/*
 * Turns a whole input file into a sealed output file and back, as steps around the byte-level
 * writer and reader. Encryption settles the output name first, because the target path decides
 * whether an earlier file's identity is taken over; it then seals the header, streams the payload
 * into a temporary file and gives that file its final name last. Decryption checks the header,
 * then the length, and only then creates output. Errors travel up as text, and the first failing
 * step ends the call. The key file and the key set come from the caller and must belong together.
 */
#include "formats/ocv3.hpp"

#include <fmt/format.h>

#include "base/fail.hpp"
#include "base/fd.hpp"
#include "base/paths.hpp"
#include "crypto/random.hpp"
#include "files/temp_file.hpp"
#include "formats/format_texts.hpp"
#include "formats/name_token.hpp"
#include "formats/output_file.hpp"
#include "formats/output_name.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_reader.hpp"

namespace qs {

namespace {

// The key file's key_len, from its header.
std::expected<std::uint64_t, std::string> read_key_len(const KeyFile& key) {
  // An open failure is reported before the header is looked at. After that, an I/O error while
  // reading the header gets its own step text, apart from a header that was read but does not
  // parse.
  if (const IoError* e = key.open_error()) return fail(kStepOpenKey, *e);
  const auto& header = key.parsed_header();
  if (!header) {
    if (const auto* io = std::get_if<KeyHeaderError::Io>(&header.error().v))
      return std::unexpected(step_text(kStepReadKeyHeader, io->text));
    return std::unexpected("parse key header: " + header.error().display());
  }
  return header->key_len;
}

// The two values that, with the key uid and prefix_reserved, determine the file key: one picks the
// pad slice, the other goes into the key derivation.
struct Identity {
  std::uint64_t file_object_id;
  std::uint64_t slice_offset;
};

// An existing target that opens under these keys and this name keeps its
// identity and slice (so its file key); anything else gets new ones.
std::expected<Identity, std::string> choose_identity(const IntegrityKeys& keys, const KeyFile& key,
                                                     const std::filesystem::path& target,
                                                     const std::optional<std::vector<std::uint8_t>>& token) {
  // Every failure here, a missing target included, leads to a new identity and is not reported.
  // Keeping the old slice gives the same file key again when prefix_reserved is also unchanged,
  // which is why Ocv3Writer::seal draws a new nonce prefix each time.
  if (auto existing = open_ocv3_header(keys, target, token))
    return Identity{existing->file_object_id, existing->header.slice_offset};
  // The pad length is needed only for a new slice, so a reused identity does not read it here.
  auto key_len = read_key_len(key);
  if (!key_len) return std::unexpected(key_len.error());
  auto slice_offset = random_slice_offset(*key_len);
  if (!slice_offset) return std::unexpected(slice_offset.error());
  std::uint64_t id = random_u64();
  // A newly drawn id is never 0: a draw of 0 becomes 1.
  if (id == 0) id = 1;
  return Identity{id, *slice_offset};
}

std::expected<std::filesystem::path, std::string> encrypt_ocv3(const IntegrityKeys& keys, KeyFile& key,
                                                               const std::filesystem::path& input,
                                                               const std::optional<std::filesystem::path>& out_dir,
                                                               const KeyUid& key_uid, std::uint64_t prefix_reserved,
                                                               std::uint64_t header_reserved, bool plain_name) {
  auto input_st = stat_path(input);
  if (!input_st) return fail(kStepStatInput, input_st.error());
  if (!S_ISREG(input_st->st_mode)) return std::unexpected("input is not a file");
  auto file_name = formats::input_file_name(input);
  if (!file_name) return std::unexpected(file_name.error());

  // Stays empty for a plain name. That absence is what later makes seal() set the plain-name flag
  // and bind the file name instead of a token.
  std::optional<std::vector<std::uint8_t>> token_bytes;
  std::string out_name;
  if (plain_name) {
    // The suffix is appended to the full name, extension included: "a.txt" becomes "a.txt.orvx".
    out_name = *file_name + std::string(kEncryptedSuffix);
  } else {
    auto token = make_name_token(keys, key_uid, prefix_reserved, *file_name);
    if (!token) return std::unexpected(token.error());
    out_name = token->text + std::string(kEncryptedSuffix);
    // The text form names the file, while the raw bytes are what the header binds.
    token_bytes = std::move(token->bytes);
  }
  const std::filesystem::path folder = formats::writer_folder(out_dir, input);
  if (auto ok = create_folders(folder); !ok) return fail("create out dir", folder, ok.error());
  const std::filesystem::path target = folder / out_name;

  // Needs the finished target path, and must run before the output replaces that file, since the
  // identity is read from its header.
  auto identity = choose_identity(keys, key, target, token_bytes);
  if (!identity) return std::unexpected(identity.error());
  // The size from the stat above is sealed into the header before any input is read, so write()
  // has to encrypt exactly that many bytes.
  const NewSealedFile file{
      *file_name,     static_cast<std::uint64_t>(input_st->st_size), key_uid, prefix_reserved, identity->file_object_id,
      header_reserved};
  std::optional<std::span<const std::uint8_t>> bound_token;
  // Only a view: token_bytes must stay alive and unchanged until seal() returns.
  if (token_bytes) bound_token = *token_bytes;
  auto writer = Ocv3Writer::seal(keys, key, file, identity->slice_offset, bound_token);
  if (!writer) return std::unexpected(writer.error());

  // Compared with the stat of the input and the identity of the key file, before the temporary
  // file exists, so a refusal leaves no output behind.
  if (auto ok = refuse_same_file(target, {&*input_st, key.identity()}); !ok) return std::unexpected(ok.error().text);
  auto tmp = TempFile::create_in(folder, "ocv3");
  if (!tmp) return fail("create tmp", folder, tmp.error());
  auto in_fd = formats::open_read(input);
  if (!in_fd) return fail(kStepOpenInput, in_fd.error());
  FdSource in(in_fd->get());
  FdSink out(tmp->fd());
  if (auto ok = writer->write(in, out); !ok) return std::unexpected(ok.error());
  // The last step that can fail. An error in an earlier step returns before the target is touched.
  if (auto ok = formats::finish_output(out, *tmp, target); !ok) return std::unexpected(ok.error());
  return target;
}

}  // namespace

std::expected<std::filesystem::path, std::string> encrypt_ocv3_file(const IntegrityKeys& keys, KeyFile& key,
                                                                    const std::filesystem::path& input,
                                                                    const std::optional<std::filesystem::path>& out_dir,
                                                                    const KeyUid& key_uid,
                                                                    std::uint64_t prefix_reserved,
                                                                    std::uint64_t header_reserved) {
  return encrypt_ocv3(keys, key, input, out_dir, key_uid, prefix_reserved, header_reserved, false);
}

std::expected<std::filesystem::path, std::string> encrypt_ocv3_plain_name(
    const IntegrityKeys& keys, KeyFile& key, const std::filesystem::path& input,
    const std::optional<std::filesystem::path>& out_dir, const KeyUid& key_uid, std::uint64_t prefix_reserved,
    std::uint64_t header_reserved) {
  return encrypt_ocv3(keys, key, input, out_dir, key_uid, prefix_reserved, header_reserved, true);
}

std::expected<Ocv3HeaderInfo, std::string> open_ocv3_header(const IntegrityKeys& keys,
                                                            const std::filesystem::path& path,
                                                            const std::optional<std::vector<std::uint8_t>>& token) {
  auto fd = formats::open_read(path);
  if (!fd) return fail("open OCV3", fd.error());
  return read_ocv3_header(keys, fd->get(), path, token);
}

std::expected<Ocv3HeaderInfo, std::string> open_ocv3_header(const IntegrityKeys& keys, const EncryptedFile& file,
                                                            const std::optional<std::vector<std::uint8_t>>& token) {
  // The stored path serves only to find the name token when none is given; the bytes come from the
  // open descriptor.
  return read_ocv3_header(keys, file.get(), file.path, token);
}

std::expected<Ocv3HeaderInfo, std::string> decrypt_ocv3_file(const IntegrityKeys& keys, KeyFile& key,
                                                             const EncryptedFile& encrypted,
                                                             const std::filesystem::path& output,
                                                             const std::optional<std::vector<std::uint8_t>>& token) {
  // One open file serves the header checks, the length rule and the payload.
  auto info = open_ocv3_header(keys, encrypted, token);
  if (!info) return info;
  // Checks the file length against the header, so a truncated file is refused before a folder or
  // temporary file is created.
  auto payload = Ocv3PayloadReader::open(key, encrypted.get(), *info);
  if (!payload) return std::unexpected(payload.error());

  if (auto ok = refuse_same_file(output, {&payload->file_stat(), key.identity()}); !ok)
    return std::unexpected(ok.error().text);
  const std::filesystem::path folder = folder_of(output);
  // A bare name such as "out.txt" has an empty parent path, so there is no folder to create;
  // folder_of still supplies one for the temporary file.
  if (!output.parent_path().empty())
    if (auto ok = create_folders(folder); !ok) return fail(kStepCreateOutputDir, folder, ok.error());
  auto tmp = TempFile::create_in(folder, "dec");
  if (!tmp) return fail(kStepCreateOutput, tmp.error());
  FdSink out(tmp->fd());
  // Chunks reach the temporary file one by one. If a later chunk fails, the plaintext already
  // written stays under the temporary name and the output path is not touched.
  if (auto ok = payload->read_into(out); !ok) return std::unexpected(ok.error());
  if (auto ok = formats::finish_output(out, *tmp, output); !ok) return std::unexpected(ok.error());
  return info;
}

}  // namespace qs
