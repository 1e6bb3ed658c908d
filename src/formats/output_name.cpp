/*
 * Turns untrusted or missing names into usable output file names. For sealed formats,
 * stored_header_name extracts text from a header, and decrypted_output_name cleans it, ensures an
 * extension and limits its length. Pad-stream files take the other path, deriving the name from
 * the encrypted file's own and replacing only control characters.
 */
#include "formats/output_name.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace qs {

bool is_loose_encrypted_name(std::string_view name) {
  // The comparison is strict, so "a.orvx" (6 bytes) passes and a bare ".orvx" (5 bytes) does not.
  return name.size() > kEncryptedSuffix.size() &&
         iequals_ascii(name.substr(name.size() - kEncryptedSuffix.size()), kEncryptedSuffix);
}

std::string replace_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '_';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<std::uint8_t>(text[i + 1]) >= 0x80 &&
               static_cast<std::uint8_t>(text[i + 1]) <= 0x9F) {
      out += '_';  // U+0080..U+009F, two bytes in UTF-8
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string clean_output_name(std::string_view name) {
  const std::string separated = replace_path_separators(name);
  // Control characters are replaced last, so white space at the ends is trimmed away instead of
  // turning into "_".
  std::string cleaned = replace_control_chars(trim_dots(trim_ws(separated)));
  if (cleaned.empty()) return std::string(kFallbackOutputName);
  return cleaned;
}

std::string decrypted_output_name(std::string_view recovered, std::uint64_t file_object_id) {
  std::string name = clean_output_name(recovered);
  if (name.find('.') == std::string::npos) name += kNoExtensionSuffix;
  if (name.size() <= kMaxOutputNameLen) return name;
  // A dot is always found, since a name without one has just gained ".bin".
  const std::size_t dot = name.rfind('.');
  const std::string_view stem = std::string_view(name).substr(0, dot);
  const std::string_view ext = std::string_view(name).substr(dot + 1);
  // At least one byte must remain for the stem: a 238-byte extension passes, a 239-byte one falls
  // back to the id.
  if (ext.size() + 1 > kMaxOutputNameLen - 1) return fmt::format("{:016x}", file_object_id);
  // With "txt" the stem may keep 240 - 4 = 236 bytes, fewer if the cut would split a character.
  const std::string_view cut = utf8_prefix(stem, kMaxOutputNameLen - (ext.size() + 1));
  if (ext.empty()) return std::string(cut);
  return fmt::format("{}.{}", cut, ext);
}

std::optional<std::string> stored_header_name(std::span<const std::uint8_t> name_buf, std::uint16_t name_len) {
  if (name_len == 0) return std::nullopt;
  const std::size_t n = std::min<std::size_t>({name_len, kStoredNameMax, name_buf.size()});
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(name_buf.data()), n));
}

std::string pad_stream_output_name(const std::filesystem::path& encrypted) {
  const std::string file_name = encrypted.filename().native();
  if (file_name.empty() || !is_valid_utf8(file_name)) return std::string(kFallbackOutputName);
  // This match is case-sensitive, unlike is_loose_encrypted_name: "a.orvx" gives "a", "a.ORVX"
  // gives "a.ORVX.dec".
  std::string name = file_name.ends_with(kEncryptedSuffix)
                         ? file_name.substr(0, file_name.size() - kEncryptedSuffix.size())
                         : file_name + std::string(kDecryptedSuffix);
  if (name.empty()) return std::string(kFallbackOutputName);
  return replace_control_chars(name);
}

}  // namespace qs
