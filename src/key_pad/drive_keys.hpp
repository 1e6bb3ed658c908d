#pragma once
// The key drive a loose-file operation works with, and the integrity keys of
// that drive's own key file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/hex.hpp"
#include "key_pad/dongle_pick.hpp"
#include "key_pad/integrity_keys.hpp"
#include "state/app_state.hpp"
#include "state/dongle_record.hpp"

namespace qs {

// The integrity keys of this key file's tail: the installed set when it was
// derived from the same tail, otherwise a set derived for this caller alone,
// so a file is sealed and opened with the keys of the pad it belongs to
// whatever another pad installed. When no set is installed yet, this one is
// installed. The tail's read error is returned as it is.
std::expected<KeySet, std::string> keys_of_key_file(const std::filesystem::path& key_path);

}  // namespace qs
