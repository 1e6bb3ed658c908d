#pragma once
// Helpers of the key-drive tests: folders standing for volumes, key files of
// chosen uid and role written into them, an App over both with a recording
// event sink, a local pad folder of the test's own, and views of the events.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "demo_mode/demo_fixture.hpp"
#include "key_pad/integrity_keys.hpp"
#include "key_pad/pad_fixture.hpp"
#include "platform/volume_folders.hpp"
#include "state/app.hpp"
#include "support/temp_dir.hpp"

namespace qs::test {

inline constexpr std::size_t kTestPadLen = 256;

inline KeyUid uid_of(std::uint8_t b) {
  KeyUid uid{};
  uid.fill(b);
  return uid;
}

// A plain key file whose pad (and so whose tail) depends on `seed`.
inline void write_plain_key_file(const std::filesystem::path& path, const KeyUid& uid, std::uint8_t role = kRoleMaster,
                                 std::uint32_t seed = 1) {
  write_key_file(path, KeyFileSpec{uid, role, kTestPadLen, seed});
}

// The fingerprint of the tail of a key file written with `seed`.
inline std::uint64_t tail_fingerprint_of_seed(std::uint32_t seed) {
  const auto pad = known_bytes(kTestPadLen, seed);
  return *tail_fingerprint(std::span<const std::uint8_t>(pad).last(kIntegrityTailLen));
}

inline std::vector<std::string> event_names(const std::vector<RecordedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.name);
  return out;
}

// "name key_path" for each per-record event, and "dongle:list [paths...]".
inline std::vector<std::string> event_summary(const std::vector<RecordedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string line = e.name;
    if (e.payload.is_array()) {
      line += " [";
      for (std::size_t i = 0; i < e.payload.size(); ++i)
        line += (i ? " " : "") + e.payload[i]["key_path"].get<std::string>();
      line += "]";
    } else {
      line += " " + e.payload["key_path"].get<std::string>();
    }
    out.push_back(line);
  }
  return out;
}

// Waits for an event that satisfies `pred`, looking at events from position
// `from` on; gives up after `limit` (then the test fails on its own check).
inline bool wait_for_event(const RecordingEventSink& sink, std::size_t from,
                           const std::function<bool(const RecordedEvent&)>& pred,
                           std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto events = sink.events();
    for (std::size_t i = from; i < events.size(); ++i)
      if (pred(events[i])) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Volumes are folders under a temporary folder; the local pad lives in a
// folder of its own (QUILLSTAVE_DEMO_ROOT) with a memory store as the pad
// key store.
class DrivesTest : public DemoRootTest {
 protected:
  DrivesTest() {
    platform_.volumes = volumes_;
    platform_.secrets = shared_store();
  }

  // A new folder, not yet mounted.
  std::filesystem::path folder(const std::string& name) {
    auto p = volumes_dir_ / name;
    std::filesystem::create_directories(p);
    return p;
  }
  // A mounted volume holding one key file ".USBKEY01.dat".
  std::filesystem::path drive(const std::string& name, const KeyUid& uid, std::uint8_t role = kRoleMaster,
                              std::uint32_t seed = 1) {
    auto p = folder(name);
    write_plain_key_file(p / ".USBKEY01.dat", uid, role, seed);
    volumes_->add(p);
    return p;
  }

  std::vector<DongleRecord> list() const {
    return state_->dongles.read([](const std::vector<DongleRecord>& l) { return l; })
        .value_or(std::vector<DongleRecord>{});
  }
  std::vector<RecordedEvent> take_events() {
    auto all = events_.events();
    std::vector<RecordedEvent> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  TempDir volumes_dir_;
  std::shared_ptr<FolderVolumeSource> volumes_ = std::make_shared<FolderVolumeSource>();
  std::unique_ptr<AppState> state_ = new_app_state();
  RecordingEventSink events_;
  PlatformServices platform_;
  App app_{*state_, events_, platform_};

 private:
  std::size_t seen_ = 0;
};

}  // namespace qs::test
