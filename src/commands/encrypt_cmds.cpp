/*
 * Encrypts one plaintext file with the MASTER key drive, into a loose file whose format the mode
 * chooses or into a vault. The request is checked first, then the input is measured, then the key
 * file is opened and its integrity keys are read, and only after that is output written. The
 * pad-stream formats spend a range reserved earlier and tracked in state.handed_out_ranges, so it
 * must match the input size and serves once. A vault id diverts the file to the vault import,
 * which receives neither the range nor the output folder.
 */
#include "commands/encrypt_cmds.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/parse_int.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "commands/command_texts.hpp"
#include "files/temp_file.hpp"
#include "formats/ocv2.hpp"
#include "formats/ocv3.hpp"
#include "formats/output_file.hpp"
#include "formats/output_name.hpp"
#include "formats/output_target.hpp"
#include "formats/pad_stream_file.hpp"
#include "key_pad/dongle_pick.hpp"
#include "key_pad/drive_keys.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_range.hpp"
#include "vault/objects/stage1_nodes.hpp"
#include "vault_ops/object_id_text.hpp"
#include "vault_ops/vault_import.hpp"

namespace qs {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

enum class LooseMode : std::uint8_t { Ocv3, Ocv3PlainName, Otp1PlainName, Ocv2 };

// Trimmed and lower-cased; ASCII folding is exact here, since every mode
// name is ASCII and no other character folds to an ASCII letter of them.
LooseMode mode_of(const std::optional<std::string>& text) {
  // An absent, blank or unknown mode ends as OCV2, so a misspelt name is not an error. " OCV3 " is
  // read as "ocv3".
  std::string mode(trim_ws(text.value_or("ocv2")));
  for (char& c : mode)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (mode == "ocv3") return LooseMode::Ocv3;
  if (mode == "ocv3_plain_name") return LooseMode::Ocv3PlainName;
  if (mode == "otp1_plain_name") return LooseMode::Otp1PlainName;
  return LooseMode::Ocv2;
}

// The pad-stream formats consume the reserved range; OCV3 keys itself from
// a random pad slice.
bool uses_range(LooseMode mode) { return mode == LooseMode::Otp1PlainName || mode == LooseMode::Ocv2; }

// An existing folder is the output folder; any other path stands for its parent.
std::optional<fs::path> loose_output_folder(const std::optional<std::string>& out_path) {
  if (!out_path) return std::nullopt;
  const fs::path path(*out_path);
  if (names_existing_folder(path)) return path;
  // A folder that does not exist yet is taken for a file name: with no folder /out/new, the result
  // is /out. A bare name such as "x.bin" has no parent and counts as no folder given.
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// pad_offset is a position in the key file, header included. Without an output folder the result
// lands beside its input.
std::expected<fs::path, std::string> write_otp1(KeyFile& key, const fs::path& input,
                                                const std::optional<fs::path>& out_dir, const KeyUid& key_uid,
                                                std::uint64_t pad_offset, std::uint64_t length) {
  const fs::path folder = out_dir.value_or(folder_of(input));
  if (auto ok = create_folders(folder); !ok)
    return std::unexpected(fmt::format("create output dir '{}': {}", path_display(folder), ok.error().text));
  const std::string name = input.filename().native();
  // An empty name or one that is not UTF-8 is replaced by the fallback. The suffix is appended to
  // the full name, so "report.pdf" keeps its extension in front of it.
  const std::string stem = name.empty() || !is_valid_utf8(name) ? std::string(kFallbackOutputName) : name;
  const fs::path output = folder / (stem + std::string(kEncryptedSuffix));
  if (auto ok = encrypt_otp1_file(key, input, output, key_uid, pad_offset, length); !ok)
    return std::unexpected("encrypt(OTP1): " + ok.error().display());
  return output;
}

// Mostly references to the arguments and locals of encrypt_with_reservation, so a job must not
// outlive that call, and master must not be moved while one is in use.
struct LooseJob {
  Guarded<HandedOutRanges>& handed_out;
  LooseMode mode;
  const IntegrityKeys& keys;
  DriveKey& master;
  const KeySummary& key;
  const fs::path& input;
  std::optional<fs::path> out_dir;
  PadRange range;
};

std::expected<fs::path, std::string> write_loose_file(const LooseJob& job) {
  std::uint64_t pad_offset = 0;
  // The range counts from the start of the usable pad, but the writers address the key file, so
  // start 0 becomes kKeyHeaderLen. A start near the 64-bit limit fails here instead of wrapping to
  // a low offset that would point at the wrong bytes.
  if (__builtin_add_overflow(job.range.start, std::uint64_t{kKeyHeaderLen}, &pad_offset))
    return std::unexpected("offset overflow (header_size + start_offset)");
  if (uses_range(job.mode)) {
    // Checked before it is consumed, so a range refused here stays available in handed_out.
    if (auto ok = check_reserved_range(job.range, job.key.key_uid, job.key.key_len, job.master.drive.log_path); !ok)
      return std::unexpected(ok.error());
    // Consumed before any byte is XORed with it, and never given back: two
    // files over one range would reveal each other.
    if (auto ok = consume_handed_out_range(job.handed_out, job.key.key_uid, job.range); !ok)
      return std::unexpected(ok.error());
  }
  KeyFile& key_file = job.master.file;
  // Puts the format's label before a writer's error and lets a path through unchanged. OTP1 goes
  // without it because write_otp1 words its own errors, and a folder failure there carries no
  // encrypt label.
  const auto with_prefix = [](std::string_view prefix, std::expected<fs::path, std::string> r) {
    if (!r) return std::expected<fs::path, std::string>(std::unexpected(fmt::format("{}{}", prefix, r.error())));
    return r;
  };
  switch (job.mode) {
    case LooseMode::Ocv3:
      return with_prefix("encrypt(v3): ",
                         encrypt_ocv3_file(job.keys, key_file, job.input, job.out_dir, job.key.key_uid, 0, 0));
    case LooseMode::Ocv3PlainName:
      return with_prefix("encrypt(v3_plain_name): ",
                         encrypt_ocv3_plain_name(job.keys, key_file, job.input, job.out_dir, job.key.key_uid, 0, 0));
    case LooseMode::Otp1PlainName:
      return write_otp1(key_file, job.input, job.out_dir, job.key.key_uid, pad_offset, job.range.length());
    case LooseMode::Ocv2:
      break;
  }
  // OCV2 is handled after the switch, so the function ends in a return whatever the mode.
  return with_prefix("encrypt(v2): ", encrypt_ocv2_file(job.keys, key_file, job.input, job.out_dir, job.key.key_uid,
                                                        pad_offset, job.range.length(), 0, 0));
}

}  // namespace

std::expected<EncryptResult, std::string> encrypt_with_reservation(AppState& state, SecretStore& pad_keys,
                                                                   const EncryptRequest& req) {
  if (!req.file_path) return missing_parameter("filePath");
  const LooseMode mode = mode_of(req.filename_mode);
  PadRange range;
  // Depends on the mode alone, so a vault request without filenameMode counts as OCV2 and must
  // bring both offsets too.
  if (uses_range(mode)) {
    if (!req.start_offset) return missing_parameter("startOffset");
    if (!req.end_offset) return missing_parameter("endOffset");
    // Refuses empty and reversed ranges, such as 100 to 100. The length is therefore at least 1,
    // which means that an empty input file cannot match any range in these modes.
    if (*req.end_offset <= *req.start_offset)
      return std::unexpected("invalid reservation range: end_offset must be > start_offset");
    range = PadRange{*req.start_offset, *req.end_offset};
  }
  // Parsed for loose files as well, so a malformed parent id fails the request even when no vault
  // is involved.
  auto parent_id = parse_parent_hex_blank_or_zero_is_root(req.parent_object_id_hex);
  if (!parent_id) return std::unexpected(parent_id.error());

  const fs::path input(*req.file_path);
  auto input_st = stat_path(input);
  if (!input_st) return std::unexpected("stat input file: " + input_st.error().text);
  // Folders and devices are refused because st_size gives the content length only for a regular
  // file.
  if (!S_ISREG(input_st->st_mode)) return std::unexpected("input path is not a file");
  const auto file_size = static_cast<std::uint64_t>(input_st->st_size);
  // Each plaintext byte takes one pad byte, so a range from 1000 to 1512 fits a file of exactly
  // 512 bytes. The size comes from the file itself, not from the page.
  if (uses_range(mode) && range.length() != file_size)
    return std::unexpected(
        fmt::format("reservation size mismatch: reserved={} bytes but file_size={} bytes", range.length(), file_size));

  auto drive = first_master_dongle(state.dongles);
  if (!drive) return std::unexpected(std::string(kNoMasterDongle));
  // Opened once and shared by the header summary, the integrity keys and the writer.
  DriveKey master = open_drive_key(*drive, pad_keys);
  auto key = master.file.summary();
  if (!key) return std::unexpected("read key header: " + key.error().text);
  auto key_set = keys_of_key_file(master.file);
  if (!key_set) return std::unexpected(key_set.error());

  EncryptResult reply;
  reply.input_path = *req.file_path;
  reply.key_uid_hex = hex16(key->key_uid);
  reply.key_path = path_display(drive->key_path);
  reply.log_path = path_display(drive->log_path);

  if (req.vault_id) {
    // master is moved away here, so neither it nor anything that refers into it may be used
    // afterwards; the reply's key fields are already filled. A vault reply leaves file_size and
    // both offsets at 0.
    auto node = encrypt_file_into_vault(state, std::move(master), *req.vault_id, *parent_id, input);
    if (!node) return std::unexpected(node.error());
    reply.output_path = path_display(*node);
    return reply;
  }

  // The range is consumed inside this call before the format's writer runs, so if the writing then
  // fails, a retry needs a new reservation.
  auto output = write_loose_file(LooseJob{state.handed_out_ranges, mode, **key_set, master, *key, input,
                                          loose_output_folder(req.out_path), range});
  if (!output) return std::unexpected(output.error());
  reply.output_path = path_display(*output);
  reply.file_size = file_size;
  reply.start_offset = range.start;
  reply.end_offset = range.end;
  return reply;
}

void register_encrypt_commands(Dispatcher& d) {
  d.add("encrypt_with_reservation",
        keys(opt_path("filePath"), opt_u64("startOffset"), opt_u64("endOffset"), opt_path("outPath"),
             opt_u64("vaultId"), opt_text("parentObjectIdHex"), opt_text("filenameMode")),
        [](App& app, std::optional<std::string> file_path, std::optional<std::uint64_t> start_offset,
           std::optional<std::uint64_t> end_offset, std::optional<std::string> out_path,
           std::optional<std::uint64_t> vault_id, std::optional<std::string> parent_object_id_hex,
           std::optional<std::string> filename_mode) {
          // The request is filled by position, in the order its fields are declared. The two
          // offsets share a type with each other and with the vault id, so a swap would compile
          // and pass wrong values.
          return encrypt_with_reservation(
              app.state, *app.platform.secrets,
              EncryptRequest{std::move(file_path), start_offset, end_offset, std::move(out_path), vault_id,
                             std::move(parent_object_id_hex), std::move(filename_mode)});
        });
}

}  // namespace qs
