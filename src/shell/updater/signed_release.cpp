/*
 * Writes and reads the trusted comment that ties a release's version to its signature, and decides
 * whether an offered release may be fetched. check_release_signature works from the outside in: it
 * parses the signature, verifies the signed comment, and only then reads the version out of it and
 * compares that with the offer and with the running program. The first failed step ends the check
 * with a message.
 */
#include "shell/updater/signed_release.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace qs {
namespace {

constexpr std::string_view kVersionField = "version: ";
// The leading blank belongs to the separator, so the version is cut off without trimming.
constexpr std::string_view kFileField = " file: ";
// How much of a trusted comment a refusal quotes.
constexpr std::size_t kQuotedCommentBytes = 120;

}  // namespace

std::string release_trusted_comment(const SignedRelease& release) {
  return fmt::format("{}{}{}{}", kVersionField, release.version, kFileField, release.file_name);
}

std::optional<SignedRelease> read_release_comment(std::string_view trusted_comment) {
  if (!trusted_comment.starts_with(kVersionField)) return std::nullopt;
  trusted_comment.remove_prefix(kVersionField.size());
  // A version holds no blank, so the first file field ends it.
  const auto file = trusted_comment.find(kFileField);
  if (file == std::string_view::npos) return std::nullopt;
  // For "1.2.3 file: quillstave" the separator is found at 5, so the version is "1.2.3" and the
  // name starts at 5 + 7 = 12.
  SignedRelease out{std::string(trusted_comment.substr(0, file)),
                    std::string(trusted_comment.substr(file + kFileField.size()))};
  if (!parse_version(out.version) || out.file_name.empty()) return std::nullopt;
  return out;
}

std::expected<MinisignSignature, std::string> check_release_signature(const MinisignPublicKey& key,
                                                                      std::string_view signature_text,
                                                                      std::string_view described_version,
                                                                      std::string_view current_version) {
  const auto current = parse_version(current_version);
  if (!current)
    return std::unexpected(
        fmt::format("update: this program's version '{}' is not a version number", utf8_lossy(current_version)));
  auto signature = parse_minisign_signature(signature_text);
  if (!signature) return std::unexpected(std::move(signature.error()));
  // Only a comment the key signed says anything about the release.
  if (auto signed_comment = verify_minisign_comment(key, *signature); !signed_comment)
    return std::unexpected(std::move(signed_comment.error()));
  const auto release = read_release_comment(signature->trusted_comment);
  if (!release)
    return std::unexpected(fmt::format(
        "update: the signature names no release version (its trusted comment is '{}', not 'version: <version> "
        "file: <name>')",
        utf8_prefix(utf8_lossy(signature->trusted_comment), kQuotedCommentBytes)));
  // This compares text, not numbers, so another spelling of the same version is refused too.
  if (release->version != described_version)
    return std::unexpected(fmt::format("update: the release is described as version {} but signed as version {}",
                                       utf8_lossy(described_version), release->version));
  // read_release_comment has already parsed this version, so the optional holds a value here. An
  // equal version is refused like an older one.
  if (compare_versions(*parse_version(release->version), *current) <= 0)
    return std::unexpected(
        fmt::format("update: version {} is not newer than this program's {}", release->version, current_version));
  return std::move(*signature);
}

}  // namespace qs
