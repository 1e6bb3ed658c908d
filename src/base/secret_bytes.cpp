/*
 * Holds sensitive bytes in a heap buffer and overwrites them through libsodium before the memory
 * is given back. Destruction, move assignment and clear all take the same path through clear, so
 * the wiping is written once.
 */
#include "base/secret_bytes.hpp"

#include <sodium.h>

#include <cstring>

namespace qs {

void secure_zero(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void secure_zero(void* data, std::size_t n) {
  if (n) sodium_memzero(data, n);
}

// Size zero allocates nothing, so data_ is null exactly when size_ is 0.
SecretBytes::SecretBytes(std::size_t n) : data_(n ? new std::uint8_t[n]() : nullptr), size_(n) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (size_) std::memcpy(data_.get(), bytes.data(), size_);
}

SecretBytes::~SecretBytes() { clear(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  // Moving the pointer empties data_ but not the size, which must be reset by hand to keep the two
  // in step.
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

void SecretBytes::clear() {
  // The wipe has to come before reset, which frees the buffer.
  if (data_) secure_zero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  if (a.size_ != b.size_) return false;
  if (a.size_ == 0) return true;
  return sodium_memcmp(a.data_.get(), b.data_.get(), a.size_) == 0;
}

}  // namespace qs
