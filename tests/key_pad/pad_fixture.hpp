#pragma once
// Shared helpers of the key-pad tests: a memory store installed as the pad key
// store; the key files themselves come from support/key_files.hpp.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <vector>

#include "key_pad/encrypted_pad.hpp"
#include "key_pad/key_header.hpp"
#include "key_pad/pad_fek.hpp"
#include "platform/memory_secret_store.hpp"
#include "support/key_files.hpp"
#include "support/pad_keys.hpp"

namespace qs::test {

// A fresh MemorySecretStore as the test's pad key store (test::pad_keys()).
class FekStoreScope {
 public:
  FekStoreScope() : store_(std::make_shared<MemorySecretStore>()), scope_(store_) {}
  FekStoreScope(const FekStoreScope&) = delete;
  FekStoreScope& operator=(const FekStoreScope&) = delete;
  MemorySecretStore& store() { return *store_; }

 private:
  std::shared_ptr<MemorySecretStore> store_;
  PadKeysScope scope_;
};

}  // namespace qs::test
