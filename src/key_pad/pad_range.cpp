/*
 * Gates a pad range before its bytes are used, in two independent ways. The check functions
 * compare the range's end with two limits, first the usable pad length and then the log's used
 * mark, and keep no state. The record and consume pair shares a list behind a Guarded lock: a
 * recorded range is taken out by naming the same key, start and end. Failures come back as text in
 * std::expected.
 */
#include "key_pad/pad_range.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/paths.hpp"
#include "key_pad/key_header.hpp"

namespace qs {

namespace {

std::expected<void, std::string> check_range_in_usable_pad(const PadRange& range, std::uint64_t key_len) {
  const std::uint64_t usable = usable_pad_len(key_len);
  if (range.end > usable)
    return std::unexpected(
        fmt::format("reservation range beyond the usable pad: end_offset={} > usable_pad_len={}", range.end, usable));
  return {};
}

}  // namespace

std::expected<void, std::string> check_range_against_log(const PadRange& range, const KeyUid& key_uid,
                                                         std::uint64_t key_len, const LogHeader& log) {
  if (auto ok = check_range_in_usable_pad(range, key_len); !ok) return ok;
  // Compared before used, because another key's mark says nothing about this pad.
  if (log.key_uid != key_uid)
    return std::unexpected(fmt::format("pad-usage log belongs to another key: log key uid {} != key file key uid {}",
                                       hex16(log.key_uid), hex16(key_uid)));
  // used is an exclusive bound, as end is: with used=4096 a range ending at 4096 passes and one
  // ending at 4097 fails.
  if (range.end > log.used)
    return std::unexpected(fmt::format("reservation range not handed out by the pad-usage log: end_offset={} > used={}",
                                       range.end, log.used));
  return {};
}

std::expected<void, std::string> check_reserved_range(const PadRange& range, const KeyUid& key_uid,
                                                      std::uint64_t key_len, const std::filesystem::path& log_path) {
  // check_range_against_log repeats this test; doing it here as well rejects a range past the pad
  // before the log file is read.
  if (auto ok = check_range_in_usable_pad(range, key_len); !ok) return ok;
  auto log = read_otpl_header_at(log_path);
  if (!log)
    return std::unexpected(fmt::format("read pad-usage log '{}': {}", path_display(log_path), log.error().display()));
  return check_range_against_log(range, key_uid, key_len, *log);
}

void record_handed_out_range(Guarded<HandedOutRanges>& ranges, const KeyUid& key_uid, const PadRange& range) {
  (void)ranges.write([&](HandedOutRanges& list) { list.push_back(HandedOutRange{key_uid, range.start, range.end}); });
}

std::expected<void, std::string> consume_handed_out_range(Guarded<HandedOutRanges>& ranges, const KeyUid& key_uid,
                                                          const PadRange& range) {
  // The search and the erase share one write call, so two callers naming the same range can't both
  // find a single entry.
  auto found = ranges.write([&](HandedOutRanges& list) {
    const auto it = std::find(list.begin(), list.end(), HandedOutRange{key_uid, range.start, range.end});
    if (it == list.end()) return false;
    // Removes one entry, so a range recorded twice can be consumed twice.
    list.erase(it);
    return true;
  });
  // found is empty when the write itself failed, and *found is false when no entry matched.
  if (!found || !*found) return std::unexpected(std::string(kRangeNotReserved));
  return {};
}

}  // namespace qs
