/*
 * Rebuilds the list of key drives and brings the rest of the program into line with it.
 * rescan_and_emit copies the old list, scans the volumes, lets the local pad stand in when no
 * drive is found, and installs integrity keys from a readable key. It then drops unlocks that no
 * longer hold, stores the new list and emits the differences. One mutex covers the whole run, so
 * two rescans can't interleave their lists or events.
 */
#include "drives/rescan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "demo_mode/local_pad.hpp"
#include "drives/dongle_info.hpp"
#include "drives/dongle_scan.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/key_file.hpp"
#include "vault/second_factor/unlock_set.hpp"

namespace qs {
namespace {

using Records = std::vector<DongleRecord>;

// Held for a whole rescan, events included. It is not recursive, so code that runs inside a rescan
// on the same thread must not start another.
std::mutex& rescan_mutex() {
  static std::mutex m;
  return m;
}

// The local pad's key file as its checks opened it, when it joins the list.
std::optional<KeyFile> inject_local_pad(AppState& state, SecretStore& pad_keys, Records& list, bool force_local_pad) {
  // A real drive displaces the local pad and clears the flag, so once that drive is pulled, an
  // unforced rescan doesn't bring the pad back.
  if (!list.empty()) {
    state.demo_dongle_injected = false;
    return std::nullopt;
  }
  // Without force, the pad joins only if an earlier rescan had put it there and no drive has
  // replaced it since.
  if (!force_local_pad && !state.demo_dongle_injected) return std::nullopt;
  LocalPadLock lock;
  auto config = load_demo_config();
  if (!config || !config->enabled) return std::nullopt;
  std::optional<KeyFile> key;
  std::expected<DongleRecord, std::string> record = std::unexpected(std::string());
  if (auto enabled = enable_demo_mode(pad_keys, &key))
    record = demo_key_source(*enabled);
  else
    record = std::unexpected(std::move(enabled.error()));
  // Clearing the flag keeps later unforced rescans from trying again after this failure; a forced
  // one still does.
  if (!record) {
    state.demo_dongle_injected = false;
    fmt::print(stderr, "demo_mode: failed to provision/inject demo dongle: {}\n", record.error());
    return std::nullopt;
  }
  list.push_back(std::move(*record));
  state.demo_dongle_injected = true;
  return key;
}

// `opened`: a key file of the list already open (the local pad's), read
// through that handle instead of a new one.
void install_integrity_keys(SecretStore& pad_keys, const Records& list, std::optional<KeyFile> opened) {
  if (list.empty()) return;
  auto first = std::find_if(list.begin(), list.end(), [](const DongleRecord& r) { return r.role.is_master(); });
  if (first == list.end()) first = list.begin();
  // The first master leads, or the first record when there is none, and the others follow in list
  // order. A list of backup A, master B, backup C is tried as B, A, C.
  std::vector<const DongleRecord*> candidates{&*first};
  for (const auto& r : list)
    if (!same_path_components(r.key_path, first->key_path)) candidates.push_back(&r);
  for (const DongleRecord* c : candidates) {
    KeyFile key = opened && same_path_components(opened->path(), c->key_path) ? std::move(*opened)
                                                                              : KeyFile::open(c->key_path, pad_keys);
    // The handle may have been moved from just above, and an optional stays engaged after that.
    // The reset keeps a later candidate from matching the emptied handle.
    opened.reset();
    auto tail = key.tail();
    // A key whose tail can't be read passes the turn to the next candidate; the first readable one
    // ends the search.
    if (!tail) continue;
    (void)integrity_keys_for_tail((*tail)->span());
    return;
  }
}

// Key path text -> position in its list.
using PathIndex = std::unordered_map<std::string, std::size_t>;

// emplace keeps the first position if a path occurs twice.
PathIndex index_by_key_path(const std::vector<DongleInfo>& infos) {
  PathIndex index;
  for (std::size_t i = 0; i < infos.size(); ++i) index.emplace(infos[i].key_path, i);
  return index;
}

void drop_vanished_unlocks(AppState& state, const Records& previous, const Records& next,
                           const std::vector<DongleInfo>& previous_infos, const std::vector<DongleInfo>& next_infos) {
  const PathIndex next_paths = index_by_key_path(next_infos);
  // The index serves both previous lists, which works because infos_of keeps the order and length
  // of the records.
  for (std::size_t i = 0; i < previous.size(); ++i) {
    const KeyUid& uid = previous[i].key_uid;
    const bool uid_kept =
        std::any_of(next.begin(), next.end(), [&](const DongleRecord& r) { return r.key_uid == uid; });
    if (!uid_kept) drop_unlocks_for_key(state.unlocked_vaults, uid);
    auto at = next_paths.find(previous_infos[i].key_path);
    // A path that is gone or now holds another key also drops the unlocks. With two drives of one
    // uid at /a and /b, pulling /a drops them even though /b still carries the uid.
    if (at == next_paths.end() || next[at->second].key_uid != uid) drop_unlocks_for_key(state.unlocked_vaults, uid);
  }
}

// A log file that appears or vanishes beside an unchanged key is enough to count as a change,
// through log_present.
bool compared_fields_differ(const DongleInfo& a, const DongleInfo& b) {
  return a.mount_point != b.mount_point || a.key_path != b.key_path || a.log_path != b.log_path ||
         a.log_present != b.log_present || a.key_uid_hex != b.key_uid_hex;
}

void emit_differences(App& app, const std::vector<DongleInfo>& previous, const std::vector<DongleInfo>& next,
                      bool emit_list) {
  const PathIndex previous_paths = index_by_key_path(previous);
  const PathIndex next_paths = index_by_key_path(next);
  bool any = false;
  auto emit = [&](std::string_view name, const DongleInfo& info) {
    (void)emit_event(app, name, to_json(info));
    any = true;
  };
  for (const auto& old : previous)
    if (!next_paths.contains(old.key_path)) emit("dongle:removed", old);
  for (const auto& now : next) {
    auto at = previous_paths.find(now.key_path);
    if (at == previous_paths.end())
      emit("dongle:added", now);
    else if (compared_fields_differ(previous[at->second], now))
      emit("dongle:changed", now);
  }
  // Any single event brings the full list after it. A rescan that finds no difference stays silent
  // unless emit_list is set.
  if (!emit_list && !any) return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& info : next) list.push_back(to_json(info));
  (void)emit_event(app, "dongle:list", list);
}

std::vector<DongleInfo> infos_of(const Records& list) {
  std::vector<DongleInfo> out;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back(dongle_record_to_dto(r));
  return out;
}

}  // namespace

std::expected<void, std::string> rescan_and_emit(App& app, bool emit_list, bool force_local_pad) {
  std::lock_guard whole_rescan(rescan_mutex());
  AppState& state = app.state;
  // A marked lock reads as an empty list, and the new list can't be stored.
  const Records previous = state.dongles.read([](const Records& list) { return list; }).value_or(Records{});
  // Without a volume source the scan counts as empty, which still lets the local pad join.
  Records next = app.platform.volumes ? scan_dongles(*app.platform.volumes) : Records{};
  std::optional<KeyFile> local_pad = inject_local_pad(state, *app.platform.secrets, next, force_local_pad);
  install_integrity_keys(*app.platform.secrets, next, std::move(local_pad));
  const auto previous_infos = infos_of(previous);
  const auto next_infos = infos_of(next);
  // Unlocks go before the new list is stored, and events come last, so a receiver that reads the
  // state on an event finds both steps done.
  drop_vanished_unlocks(state, previous, next, previous_infos, next_infos);
  (void)state.dongles.write([&](Records& list) { list = next; });
  emit_differences(app, previous_infos, next_infos, emit_list);
  return {};
}

}  // namespace qs
