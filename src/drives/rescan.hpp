#pragma once
// The one operation that refreshes the key-drive list.

#include <expected>
#include <string>

#include "state/app.hpp"

namespace qs {

// Scans the volumes of app.platform (none when it has no volume source), and
// then, in this order:
//   1. with no key file found, lists the local pad when it is enabled and
//      either force_local_pad is set or it was already listed; a key file
//      found takes it out of the list again;
//   2. installs the integrity keys from the first readable key-file tail of
//      the new list (the first MASTER first) unless the installed ones came
//      from the same tail;
//   3. drops the second-factor unlocks of every key uid that left the list,
//      and of every key path that left it or now holds another key;
//   4. replaces the list whole;
//   5. emits "dongle:removed" (old record) for each key path that went, then
//      "dongle:added" or "dongle:changed" (new record) for each that came or
//      whose mount point, paths, log presence or key uid changed, then
//      "dongle:list" with the whole new list when emit_list is set or any of
//      those was emitted. Each group and the list follow the scan's order.
//
// Whole rescans run one at a time in the process: an overlapping run waits,
// so a rescan that started earlier can never install its older list over a
// newer one. The events are emitted inside that section, so they reach the
// sink in the order of the lists: the sink must not wait for a rescan, nor
// for a thread that may be running one. Never call it while holding a lock
// of AppState or the local pad's lock.
//
// Nothing here fails; the result type lets callers treat a failure alike.
std::expected<void, std::string> rescan_and_emit(App& app, bool emit_list, bool force_local_pad);

}  // namespace qs
