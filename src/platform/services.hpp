#pragma once
// The platform services a running application hands to command bodies and
// watcher threads (through App, state/app.hpp). Each member is an interface of
// src/platform/ with a Linux implementation and a fake for tests; the program
// fills them at start-up and the test runner from its environment.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace qs {

class SecretStore;  // platform/secret_store.hpp

struct PlatformServices {
  // The per-user secret store.
  std::shared_ptr<SecretStore> secrets;

  // Folders that stand, in this order, for mounted removable volumes (set by
  // the test runner from QUILLSTAVE_TEST_VOLUMES). Absent: the real volumes.
  // Stays a plain list until the volume source interface takes its place.
  std::optional<std::vector<std::filesystem::path>> test_volumes;
};

}  // namespace qs
