#pragma once
// Key material in memory: pad bytes, keys, slices, secrets.
//
// SecretBytes owns its buffer, is move-only (copies are explicit through
// clone()), and overwrites its bytes with zeros before the memory is released.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace qs {

class SecretBytes {
 public:
  SecretBytes() = default;
  // n zero bytes.
  explicit SecretBytes(std::size_t n);
  // A copy of the given bytes.
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const { return SecretBytes(span()); }

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }

  // Zeroes the bytes and releases the buffer.
  void clear();

  // Constant-time equality of contents (sizes compared openly).
  friend bool operator==(const SecretBytes& a, const SecretBytes& b);

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

// Overwrites bytes with zeros in a way the compiler does not remove.
void secure_zero(std::span<std::uint8_t> bytes);
void secure_zero(void* data, std::size_t n);

// Zeroes a fixed array or a plain buffer when the scope ends.
class ZeroOnExit {
 public:
  explicit ZeroOnExit(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
  ~ZeroOnExit() { secure_zero(bytes_); }
  ZeroOnExit(const ZeroOnExit&) = delete;
  ZeroOnExit& operator=(const ZeroOnExit&) = delete;

 private:
  std::span<std::uint8_t> bytes_;
};

}  // namespace qs
