/*
 * Turns the tail of a key file into three integrity keys and keeps the installed set in a
 * lock-free slot. The slot is a chain of records whose head is the current set: installing pushes
 * a record, and readers load the head once and take keys and fingerprint from that one record. A
 * lookup first computes the tail's fingerprint, which also checks its length, and derives keys
 * only when the head does not match. The free functions forward to the process-wide slot, and the
 * last two lay out associated data.
 */
#include "key_pad/integrity_keys.hpp"

#include <algorithm>
#include <utility>

#include "base/le_bytes.hpp"
#include "base/secret_bytes.hpp"
#include "crypto/ct.hpp"
#include "crypto/hkdf.hpp"
#include "crypto/labels.hpp"

namespace qs {

namespace {

constexpr std::size_t kFingerprintLen = 8;

// Both derive and tail_fingerprint start here, so the fixed-length reads after it stay inside the
// tail.
IoResult<void> check_tail(std::span<const std::uint8_t> tail) {
  if (tail.size() != kIntegrityTailLen) return io_fail(IoError::invalid_input(std::string(kBadTailLength)));
  return {};
}

// Asks for exactly as many bytes as the key holds, so the copy fills it completely. The label
// alone separates the three keys, since all are expanded from the same extracted secret.
IoResult<void> expand_into(const SecretBytes& prk, std::string_view label, IntegrityKey& out) {
  auto okm = hkdf_expand(prk.span(), labels::bytes(label), out.size());
  if (!okm) return io_fail(okm.error().context("derive integrity key"));
  std::copy(okm->span().begin(), okm->span().end(), out.begin());
  return {};
}

// A handle that does not own the set: installed sets outlive every handle.
KeySet borrowed(const IntegrityKeys* keys) { return KeySet(std::shared_ptr<void>(), keys); }

}  // namespace

IoResult<std::unique_ptr<IntegrityKeys>> IntegrityKeys::derive(std::span<const std::uint8_t> tail) {
  if (auto ok = check_tail(tail); !ok) return io_fail(ok.error());
  const SecretBytes prk = hkdf_extract({}, tail);
  // The set is owned from here on, so a failed expand below destroys it and its destructor zeroes
  // the keys already written.
  std::unique_ptr<IntegrityKeys> keys(new IntegrityKeys());
  if (auto ok = expand_into(prk, labels::kNameKey, keys->name_key_); !ok) return io_fail(ok.error());
  if (auto ok = expand_into(prk, labels::kHeaderKey, keys->header_key_); !ok) return io_fail(ok.error());
  if (auto ok = expand_into(prk, labels::kFileMacKey, keys->file_mac_key_); !ok) return io_fail(ok.error());
  return keys;
}

IntegrityKeys::~IntegrityKeys() {
  secure_zero(name_key_);
  secure_zero(header_key_);
  secure_zero(file_mac_key_);
}

bool operator==(const IntegrityKeys& a, const IntegrityKeys& b) {
  // Evaluate all three so the time does not tell which key differs.
  const bool n = ct_equal(a.name_key_, b.name_key_);
  const bool h = ct_equal(a.header_key_, b.header_key_);
  const bool m = ct_equal(a.file_mac_key_, b.file_mac_key_);
  // Joined only after all three results exist; calling ct_equal inside this expression would let
  // && skip the later comparisons.
  return n && h && m;
}

// A tail starting with bytes 02 01 and then six zero bytes gives 0x0102, that is 258.
IoResult<std::uint64_t> tail_fingerprint(std::span<const std::uint8_t> tail) {
  if (auto ok = check_tail(tail); !ok) return io_fail(ok.error());
  return get_u64le(tail.first(kFingerprintLen), 0);
}

// One installed set with its fingerprint. Records are immutable once
// published and chained to the record they replaced, so every set ever
// installed stays reachable and valid until the slot itself goes.
struct IntegrityKeySlot::Record {
  std::unique_ptr<const IntegrityKeys> keys;
  std::uint64_t fingerprint;
  // The head at the time of publishing, null for the first record; the slot's destructor follows
  // this chain to free every record.
  const Record* prev;
};

// Each step moves to the previous record before deleting the one it came from. Borrowed handles do
// not keep their set alive, so none may be used after its slot is destroyed.
IntegrityKeySlot::~IntegrityKeySlot() {
  const Record* r = head_.load(std::memory_order_acquire);
  while (r) delete std::exchange(r, r->prev);
}

IoResult<KeySet> IntegrityKeySlot::install_from_tail(std::span<const std::uint8_t> tail) {
  auto fp = tail_fingerprint(tail);
  if (!fp) return io_fail(fp.error());
  auto keys = IntegrityKeys::derive(tail);
  if (!keys) return io_fail(keys.error());
  // Everything that can fail with an error has been done by now, so a failed call leaves the slot
  // as it was. When the exchange below fails it stores the current head in rec->prev, which
  // relinks the record and lets the loop body stay empty.
  auto* rec = new Record{std::move(*keys), *fp, head_.load(std::memory_order_acquire)};
  // Publish key set and fingerprint together; a racing installation only
  // makes this one retry on top of it, and the last one published wins.
  while (!head_.compare_exchange_weak(rec->prev, rec, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
  // Returns this call's own set rather than reloading the head, which another installation may
  // already have replaced.
  return borrowed(rec->keys.get());
}

IoResult<KeySet> IntegrityKeySlot::for_tail(std::span<const std::uint8_t> tail) {
  auto fp = tail_fingerprint(tail);
  if (!fp) return io_fail(fp.error());
  const Record* r = head_.load(std::memory_order_acquire);
  // The test and the returned keys use the same loaded record, so a concurrent installation cannot
  // pair one record's fingerprint with another's keys.
  if (r && r->fingerprint == *fp) return borrowed(r->keys.get());
  return install_from_tail(tail);
}

// Leaves the slot untouched on a mismatch, so working with a second key file does not displace the
// installed set.
IoResult<KeySet> IntegrityKeySlot::keys_for_tail(std::span<const std::uint8_t> tail) const {
  auto fp = tail_fingerprint(tail);
  if (!fp) return io_fail(fp.error());
  const Record* r = head_.load(std::memory_order_acquire);
  if (r && r->fingerprint == *fp) return borrowed(r->keys.get());
  auto keys = IntegrityKeys::derive(tail);
  if (!keys) return io_fail(keys.error());
  // This handle owns its set, unlike the borrowed one above; callers treat both alike because the
  // ownership is hidden in the shared pointer.
  return KeySet(std::move(*keys));
}

IoResult<KeySet> IntegrityKeySlot::current() const {
  const Record* r = head_.load(std::memory_order_acquire);
  if (!r) return io_fail(IoError::invalid_input(std::string(kKeysNotInitialized)));
  return borrowed(r->keys.get());
}

std::uint64_t IntegrityKeySlot::fingerprint() const {
  const Record* r = head_.load(std::memory_order_acquire);
  return r ? r->fingerprint : 0;
}

IntegrityKeySlot& integrity_slot() {
  // Never destroyed: threads that still hold keys at exit keep valid sets.
  static IntegrityKeySlot* const slot = new IntegrityKeySlot();
  return *slot;
}

IoResult<KeySet> set_integrity_keys_from_tail(std::span<const std::uint8_t> tail) {
  return integrity_slot().install_from_tail(tail);
}
IoResult<KeySet> integrity_keys_for_tail(std::span<const std::uint8_t> tail) { return integrity_slot().for_tail(tail); }
IoResult<KeySet> keys_for_tail(std::span<const std::uint8_t> tail) { return integrity_slot().keys_for_tail(tail); }
IoResult<KeySet> current_integrity_keys() { return integrity_slot().current(); }

// Fixed offsets: the uid from 0, the two integers from 16 and 24, the kind at 32, the last of 33
// bytes. Sealing and opening must build identical bytes, so moving a field makes existing sealed
// headers unreadable.
std::array<std::uint8_t, kHeaderAadLen> header_aad(const KeyUid& key_uid, std::uint64_t prefix_reserved,
                                                   std::uint64_t file_object_id, std::uint8_t kind) {
  std::array<std::uint8_t, kHeaderAadLen> ad{};
  std::copy(key_uid.begin(), key_uid.end(), ad.begin());
  put_u64le(ad, 16, prefix_reserved);
  put_u64le(ad, 24, file_object_id);
  ad[32] = kind;
  return ad;
}

// The same start as header_aad without the file object id, so the kind sits at 24. The name kind
// and the OCV2 header kind are both 1, but 25 bytes can never equal 33.
std::array<std::uint8_t, kNameAadLen> name_aad(const KeyUid& key_uid, std::uint64_t prefix_reserved,
                                               std::uint8_t kind) {
  std::array<std::uint8_t, kNameAadLen> ad{};
  std::copy(key_uid.begin(), key_uid.end(), ad.begin());
  put_u64le(ad, 16, prefix_reserved);
  ad[24] = kind;
  return ad;
}

}  // namespace qs
