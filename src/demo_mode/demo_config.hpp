#pragma once
// The local pad's configuration, demo.json in the demo root.

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "base/record_fields.hpp"
#include "demo_mode/demo_names.hpp"

namespace qs {

struct DemoConfig {
  bool enabled = false;
  // The pad's key uid as 32 lower-case hex digits; empty until the first enable.
  std::string key_uid_hex;
  // Stored with the configuration and written back unchanged.
  std::uint64_t vault_id = 0;
  std::string key_name = std::string(kDemoName);
  std::string dongle_name = std::string(kDemoName);

  friend bool operator==(const DemoConfig&, const DemoConfig&) = default;
};

constexpr auto record_description(RecordTag<DemoConfig>) {
  return describe_record<DemoConfig>("DemoConfig", field("enabled", &DemoConfig::enabled),
                                     field("key_uid_hex", &DemoConfig::key_uid_hex),
                                     field("vault_id", &DemoConfig::vault_id), field("key_name", &DemoConfig::key_name),
                                     field("dongle_name", &DemoConfig::dongle_name));
}

// The fields in record order: enabled, key_uid_hex, vault_id, key_name, dongle_name.

// demo.json of demo_root(). An absent file (or folder) gives the defaults;
// a file that is not a valid configuration gives the defaults and the line
// "[load_demo_config] warn: '<path>' is unparseable (<why>), treating as
// disabled" on standard error. Keys that are missing take their defaults, and
// blank names become "DEMO0001". Any other failure to read it is
// "read demo config '<path>': <cause>".
std::expected<DemoConfig, std::string> load_demo_config();

// Writes demo.json.tmp (created afresh, mode 0600) and renames it over
// demo.json, creating the folder first. Pretty-printed, two-space indent.
// Failures: "create demo dir '<dir>': ", "serialize demo config: ",
// "write demo config tmp '<tmp>': ", "rename demo config '<path>': ".
std::expected<void, std::string> save_demo_config(const DemoConfig& config);

}  // namespace qs
