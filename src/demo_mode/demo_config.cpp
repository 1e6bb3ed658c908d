/*
 * Loads and saves the demo settings as one JSON file in the demo directory. Loading treats a
 * missing directory or file, and content that does not parse, as the default configuration, while
 * a failure to read is returned as an error. Saving serialises first, then writes a temporary
 * file, flushes it and renames it over the old one.
 */
#include "demo_mode/demo_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "demo_mode/demo_root.hpp"
#include "demo_mode/local_pad_lock.hpp"
#include "files/temp_file.hpp"

namespace qs {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Reads the configuration's fields from parsed JSON; the error says which
// field was wrong and why.
std::expected<DemoConfig, std::string> config_from_json(const Json& j) {
  if (!j.is_object()) return std::unexpected(fmt::format("expected a JSON object, found {}", j.type_name()));
  DemoConfig c;
  auto wrong = [](std::string_view key, std::string_view want, const Json& v) {
    return std::unexpected(fmt::format("field '{}': expected {}, found {}", key, want, v.type_name()));
  };
  // An absent field keeps the DemoConfig default and an unknown one is ignored. A field present as
  // null is not absent, so it fails the type check.
  if (auto it = j.find("enabled"); it != j.end()) {
    if (!it->is_boolean()) return wrong("enabled", "a boolean", *it);
    c.enabled = it->get<bool>();
  }
  if (auto it = j.find("vault_id"); it != j.end()) {
    // Only a non-negative integer literal passes: -1, 7.0 and "7" are all refused, rather than
    // being converted to some other id.
    if (!it->is_number_unsigned()) return wrong("vault_id", "an unsigned 64-bit integer", *it);
    c.vault_id = it->get<std::uint64_t>();
  }
  for (auto [key, field] : {std::pair{"key_uid_hex", &c.key_uid_hex}, std::pair{"key_name", &c.key_name},
                            std::pair{"dongle_name", &c.dongle_name}}) {
    auto it = j.find(key);
    if (it == j.end()) continue;
    if (!it->is_string()) return wrong(key, "a string", *it);
    *field = it->get<std::string>();
  }
  return c;
}

void default_blank_names(DemoConfig& c) {
  if (is_blank(c.key_name)) c.key_name = std::string(kDemoName);
  if (is_blank(c.dongle_name)) c.dongle_name = std::string(kDemoName);
}

IoResult<std::string> read_text_file(const fs::path& path) {
  // With O_NOFOLLOW a symbolic link in place of the file makes the open fail instead of reading
  // its target.
  auto fd = open_fd(to_long_path(path), O_RDONLY | O_NOFOLLOW);
  if (!fd) return io_fail(fd.error());
  std::string text;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto got = read_full(fd->get(), buf);
    if (!got) return io_fail(got.error());
    text.append(reinterpret_cast<const char*>(buf.data()), *got);
    // A short read marks the end. A file of exactly 65536 bytes fills the buffer once, so a second
    // read returning 0 ends the loop.
    if (*got < buf.size()) break;
  }
  // Checked over the whole text, because a multi-byte character may be split between two reads.
  if (!is_valid_utf8(text)) return io_fail(IoError::invalid_data("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::expected<DemoConfig, std::string> load_demo_config() {
  const fs::path root = demo_root();
  const fs::path path = root / kDemoConfigFile;
  auto read_error = [&](const IoError& e) {
    return std::unexpected(fmt::format("read demo config '{}': {}", path_display(path), e.text));
  };
  auto dir = check_demo_dir(root);
  if (!dir) return read_error(dir.error());
  if (!*dir) return DemoConfig{};
  // Only "not found" means there is no configuration yet.
  auto exists = file_exists_nofollow(path);
  if (!exists) return read_error(exists.error());
  if (!*exists) return DemoConfig{};

  auto text = read_text_file(path);
  if (!text) return read_error(text.error());
  // Syntax errors arrive as exceptions and wrong fields as a returned error; both end up in
  // config, so the single branch below reports either one.
  std::expected<DemoConfig, std::string> config;
  try {
    config = config_from_json(Json::parse(*text));
  } catch (const Json::exception& e) {
    config = std::unexpected(std::string(e.what()));
  }
  if (!config) {
    demo_diag(fmt::format("[load_demo_config] warn: '{}' is unparseable ({}), treating as disabled", path_display(path),
                          config.error()));
    return DemoConfig{};
  }
  default_blank_names(*config);
  return config;
}

std::expected<void, std::string> save_demo_config(const DemoConfig& config) {
  // Held until the function returns, so it covers every step from preparing the directory to the
  // rename. load_demo_config does not take it.
  LocalPadLock lock;
  const fs::path root = demo_root();
  const fs::path path = root / kDemoConfigFile;
  const fs::path temp = root / kDemoConfigTemp;
  if (auto made = prepare_demo_dir(root); !made)
    return std::unexpected(fmt::format("create demo dir '{}': {}", path_display(root), made.error().text));

  // Strict handling throws on a string that is not valid UTF-8. As this happens before the
  // temporary file is created, such a failure leaves the existing configuration as it was.
  std::string text;
  try {
    text = to_json(config).dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return std::unexpected(fmt::format("serialize demo config: {}", e.what()));
  }

  auto tmp = TempFile::create_fresh(temp);
  // Groups creating, writing and flushing under one error message. The flush comes before the
  // commit, so the new contents are written out before they take the final name.
  auto write_temp = [&]() -> IoResult<void> {
    if (!tmp) return io_fail(tmp.error());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (auto w = write_all(tmp->fd(), std::span(bytes, text.size())); !w) return w;
    return tmp->flush();
  };
  if (auto w = write_temp(); !w)
    return std::unexpected(fmt::format("write demo config tmp '{}': {}", path_display(temp), w.error().text));
  if (auto r = tmp->commit(path); !r)
    return std::unexpected(fmt::format("rename demo config '{}': {}", path_display(path), r.error().text));
  return {};
}

}  // namespace qs
