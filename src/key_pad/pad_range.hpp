#pragma once
// The checks that a reserved pad range really is one before a pad-stream
// writer XORs data with it: the range lies in the part of the pad that
// reservations hand out (never in the reserved tail the integrity keys come
// from) and the key's own pad-usage log has already handed it out, so two
// files never share pad bytes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/hex.hpp"
#include "key_pad/pad_log.hpp"
#include "state/app_state.hpp"

namespace qs {

// Payload offsets (pad byte i lies at key-file offset 128 + i), end exclusive.
struct PadRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length() const { return end - start; }
};

// Checks in order:
//   "reservation range beyond the usable pad: end_offset={} > usable_pad_len={}",
//   "pad-usage log belongs to another key: log key uid {} != key file key uid {}",
//   "reservation range not handed out by the pad-usage log: end_offset={} > used={}".
std::expected<void, std::string> check_range_against_log(const PadRange& range, const KeyUid& key_uid,
                                                         std::uint64_t key_len, const LogHeader& log);

// The same after reading the log's header: "read pad-usage log '{}': {}".
std::expected<void, std::string> check_reserved_range(const PadRange& range, const KeyUid& key_uid,
                                                      std::uint64_t key_len, const std::filesystem::path& log_path);

// An XOR range is used once: reserve_pad_for_file records each range it
// hands out, and an encryption consumes the one it names, exactly, before it
// writes ("pad range was not reserved or is already used" otherwise, also
// when the list's lock carries the failure mark).
inline constexpr std::string_view kRangeNotReserved = "pad range was not reserved or is already used";
void record_handed_out_range(Guarded<HandedOutRanges>& ranges, const KeyUid& key_uid, const PadRange& range);
std::expected<void, std::string> consume_handed_out_range(Guarded<HandedOutRanges>& ranges, const KeyUid& key_uid,
                                                          const PadRange& range);

}  // namespace qs
