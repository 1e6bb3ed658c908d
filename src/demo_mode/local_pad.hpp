#pragma once
// The local pad: a 20 MiB encrypted one-time pad kept in the demo root, which
// stands in for a MASTER key drive when none is plugged in. Three files:
// demo.json, .DEMO0001.dat (the key file) and its pad-usage log.
//
// Every operation here that touches the files holds LocalPadLock. The pad's
// key lives in the application's secret store, handed down as `pad_keys`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "demo_mode/demo_config.hpp"
#include "demo_mode/demo_root.hpp"
#include "demo_mode/local_pad_lock.hpp"
#include "key_pad/key_file.hpp"
#include "platform/secret_store.hpp"
#include "state/dongle_record.hpp"

namespace qs {

inline constexpr std::uint64_t kDemoPadLen = 20 * 1024 * 1024;
static_assert(kDemoPadLen == 20971520);

// The pad length of a local pad: kDemoPadLen, unless the process chose
// another (the tests make their local pads small). A local pad made at one
// length is refused as damaged at another.
std::uint64_t local_pad_len();
void set_local_pad_len(std::uint64_t len);

// Loads the configuration, draws a key uid when it holds none, marks it
// enabled, makes sure the key file and the log are in order, and only then
// saves it, when that changed it. Every step's error text is returned
// unchanged. With `opened`, the key file as ensure_demo_files opened it.
std::expected<DemoConfig, std::string> enable_demo_mode(SecretStore& pad_keys,
                                                        std::optional<KeyFile>* opened = nullptr);

// Checks the key file and the log of the given uid, creating what is absent:
// the encrypted pad (role MASTER, local_pad_len()) and a log with `used` 0. Returns
// (key file, log). An existing key file is opened once for its checks; with
// `opened`, that handle is handed to the caller when the pad was encrypted
// already (a plain pad is converted into a new file).
std::expected<DemoFiles, std::string> ensure_demo_files(SecretStore& pad_keys, const KeyUid& key_uid,
                                                        std::string_view key_name, std::string_view dongle_name,
                                                        std::optional<KeyFile>* opened = nullptr);

// The local pad's record in the key-drive list. Reads no file.
std::expected<DongleRecord, std::string> demo_key_source(const DemoConfig& config);

// Crypto-erases the pad's key, overwrites and removes the key file and the
// log, then removes demo.json. When the erase fails the files are still
// removed, demo.json stays (marked disabled, the uid kept) and the error is
// "SECURE_DELETE_FEK_ERASE_FAILED: <cause> (uid=<hex>)".
std::expected<void, std::string> delete_demo_files(SecretStore& pad_keys);

}  // namespace qs
