/*
 * Keeps a small text file with the highest used value of each drive, found by key uid and drive
 * name together. Reading parses the whole file and takes the maximum over matching lines; writing
 * raises one entry and replaces the file. remember_used looks once without the lock and again
 * while holding it, since another process may have written in between. Failures go to diag_line
 * instead of the caller, who gets 0 or simply carries on.
 */
#include "key_pad/pad_usage_memory.hpp"

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/parse_int.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "files/atomic_write.hpp"
#include "files/whole_file.hpp"
#include "platform/file_lock.hpp"

namespace qs {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMemoryFileName = "pad-usage-seen";
// The lock has a file of its own because the memory file is replaced on each write; a lock on that
// one would stay with the replaced file and not stop a process that opens the new one.
constexpr std::string_view kMemoryLockName = "pad-usage-seen.lock";

struct SeenDrive {
  KeyUid key_uid{};
  Name8 dongle_name{};
  std::uint64_t used = 0;
};

template <std::size_t N>
bool decode_exact(std::string_view hex, std::array<std::uint8_t, N>& out) {
  // The exact length is checked first, so the copy below fills out completely and can't run past
  // it.
  if (hex.size() != 2 * N) return false;
  auto bytes = hex_decode(hex);
  if (!bytes) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

// Splits at the first two spaces; whatever follows the second is taken as the number. One bad
// field rejects the whole line.
std::optional<SeenDrive> parse_line(std::string_view line) {
  const auto first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  SeenDrive d;
  if (!decode_exact(line.substr(0, first), d.key_uid)) return std::nullopt;
  if (!decode_exact(line.substr(first + 1, second - first - 1), d.dongle_name)) return std::nullopt;
  const std::string_view number = line.substr(second + 1);
  // memory_bytes writes plain digits, so an empty field or a leading plus sign is not one of its
  // lines.
  if (number.empty() || number.front() == '+') return std::nullopt;
  auto used = parse_uint<std::uint64_t>(number);
  if (!used) return std::nullopt;
  d.used = *used;
  return d;
}

// Every line that reads as a drive; a missing file holds none. Lines that
// don't are left out (and said once): they carry nothing that can be used.
IoResult<std::vector<SeenDrive>> read_memory(const fs::path& path) {
  auto bytes = read_whole_file(to_long_path(path));
  if (!bytes) {
    if (bytes.error().kind == ErrorKind::NotFound) return std::vector<SeenDrive>{};
    // Passed on, not treated as an empty memory: remember_used would otherwise replace a file it
    // merely failed to read.
    return io_fail(bytes.error());
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::vector<SeenDrive> out;
  std::size_t unreadable = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // On a last line without a newline end is npos, and substr then takes all that is left, so
    // that line still counts.
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    if (auto d = parse_line(line)) {
      out.push_back(*d);
    } else {
      ++unreadable;
    }
  }
  if (unreadable > 0)
    diag_line(fmt::format("[pad-usage] {} line(s) of '{}' could not be read and are left out", unreadable,
                          path_display(path)));
  return out;
}

// Writes the form that parse_line reads; the two have to change together.
std::vector<std::uint8_t> memory_bytes(const std::vector<SeenDrive>& drives) {
  std::string text;
  for (const auto& d : drives)
    text += fmt::format("{} {} {}\n", bytes_to_hex(d.key_uid), bytes_to_hex(d.dongle_name), d.used);
  return {text.begin(), text.end()};
}

std::uint64_t used_of(const std::vector<SeenDrive>& drives, const KeyUid& key_uid, const Name8& dongle_name) {
  // An unknown drive and one stored with 0 both give 0. If a drive has several lines, the highest
  // counts: 4096 and 8192 give 8192.
  std::uint64_t used = 0;
  for (const auto& d : drives)
    if (d.key_uid == key_uid && d.dongle_name == dongle_name) used = std::max(used, d.used);
  return used;
}

}  // namespace

std::optional<fs::path> pad_usage_memory_path() {
  auto folder = user_data_folder();
  if (!folder) return std::nullopt;
  return *folder / kMemoryFileName;
}

std::uint64_t remembered_used(const KeyUid& key_uid, const Name8& dongle_name) {
  const auto path = pad_usage_memory_path();
  if (!path) return 0;
  auto drives = read_memory(*path);
  if (!drives) {
    diag_line(fmt::format("[pad-usage] could not read '{}': {}", path_display(*path), drives.error().text));
    return 0;
  }
  return used_of(*drives, key_uid, dongle_name);
}

void remember_used(const KeyUid& key_uid, const Name8& dongle_name, std::uint64_t used) {
  // 0 is also the answer for an unknown drive, so storing it would add nothing.
  if (used == 0) return;
  const auto path = pad_usage_memory_path();
  if (!path) return;
  // Most calls find the value there already: no lock, no write.
  if (auto seen = read_memory(*path); seen && used_of(*seen, key_uid, dongle_name) >= used) return;
  // Returns void, so "return fail(...)" below both reports the cause and leaves the function.
  const auto fail = [&](std::string_view why) {
    diag_line(fmt::format("[pad-usage] could not remember used={} of drive {} (key {}) in '{}': {}", used,
                          bytes_to_hex(dongle_name), key_uid_to_hex(key_uid), path_display(*path), why));
  };
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(ec.message());
  // Created when missing and left in place afterwards. O_NOFOLLOW makes the open fail if the name
  // is a symbolic link.
  auto lock_fd = open_regular_fd(to_long_path(path->parent_path() / kMemoryLockName),
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!lock_fd) return fail(lock_fd.error().text);
  // Declared after lock_fd and so destroyed before it: the descriptor outlives the lock on every
  // return.
  auto lock = ExclusiveFileLock::acquire(lock_fd->get());
  if (!lock) return fail(lock.error().text);

  // Read again under the lock, since writing back the earlier copy would drop lines another
  // process has added since.
  auto drives = read_memory(*path);
  // A memory that can't be read is never replaced: that would lose it.
  if (!drives) return fail(drives.error().text);
  if (used_of(*drives, key_uid, dongle_name) >= used) return;
  auto it = std::find_if(drives->begin(), drives->end(),
                         [&](const SeenDrive& d) { return d.key_uid == key_uid && d.dongle_name == dongle_name; });
  if (it == drives->end()) {
    drives->push_back(SeenDrive{key_uid, dongle_name, used});
  } else {
    // Raising the first match is enough even if the drive has more lines: used is above all of
    // them here, so it becomes the maximum.
    it->used = used;
  }
  if (auto w = atomic_write_file(*path, memory_bytes(*drives), "seen"); !w) return fail(w.error());
}

}  // namespace qs
