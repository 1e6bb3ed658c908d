/*
 * Pins the VDIR byte layout in both directions: what serialize_vdir writes must read back equal
 * through parse_vdir_body, and damaged bodies must fail with an exact text. Except for a version 1
 * body built by hand, the parser tests start from a serialized sample_dir() and change, cut or
 * extend its bytes at offsets worked out from the layout. A moved or resized field therefore
 * breaks the sums here as well. The later tests cover what the writer shortens or refuses.
 */
#include "vault/catalogue/vdir_format.hpp"

#include <gtest/gtest.h>

#include "base/le_bytes.hpp"

namespace qs {
namespace {

// The values sit at the edges of their fields: an id near the 64-bit top, priority 255, empty
// strings. The first vault's name takes 11 bytes, not 9, as each accented letter is two bytes in
// UTF-8.
VaultDirectory sample_dir() {
  VaultDirectory d;
  d.version = kVdirVersion2;
  d.generation = 41;
  d.created_unix = 1'700'000'000;
  d.updated_unix = 1'700'000'500;
  for (std::size_t i = 0; i < d.reserved.size(); ++i) d.reserved[i] = static_cast<std::uint8_t>(0xE0 + i);
  d.vaults.push_back({3, "Fotos \xC3\xA9t\xC3\xA9", 1, 10, 20, 2, false, true, false});
  d.vaults.push_back({0xFFFFFFFFFFFFFFF0, "", 7, 30, 40, 0, true, false, true});
  d.locations.push_back({3, 1, LocationKind::Local, 0, true, "/mnt/a", "Disk A", 11, 12, false});
  d.locations.push_back({3, 2, LocationKind::OneDrive, 255, false, "C:\\Users\\x\\OneDrive", "", 13, 14, true});
  // These are plain fields that serialize_vdir compares with the list sizes, so another push_back
  // needs a higher count.
  d.vault_count = 2;
  d.location_count = 2;
  return d;
}

TEST(VdirFormat, RoundTripKeepsEveryFieldAndTheReservedBytes) {
  const VaultDirectory d = sample_dir();
  auto body = serialize_vdir(d);
  ASSERT_TRUE(body) << body.error().text;
  EXPECT_EQ(std::string(body->begin(), body->begin() + 4), "VDIR");
  EXPECT_EQ((*body)[4], kVdirVersion2);
  EXPECT_EQ(get_u32le(*body, 5), 41u);
  auto back = parse_vdir_body(*body);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, d);
  // The layouts' sizes: the header, 35 + n per vault entry, 13 + 2 + n + 2 + m
  // + 17 per location entry.
  std::size_t expect = kVdirHeaderLen;
  // For the sample this adds 46 + 35 for the vaults and 46 + 53 for the locations, 180 bytes after
  // the header.
  for (const auto& v : d.vaults) expect += 35 + v.name.size();
  for (const auto& l : d.locations)
    expect += kLocationFixedLead + 2 + l.locator.size() + 2 + l.display_name.size() + 17;
  EXPECT_EQ(body->size(), expect);
}

TEST(VdirFormat, TrailingBytesAreIgnored) {
  auto body = *serialize_vdir(sample_dir());
  body.insert(body.end(), {1, 2, 3});
  auto back = parse_vdir_body(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sample_dir());
}

// A version-1 body: vault entries without the two second-factor flags.
std::vector<std::uint8_t> version1_body() {
  std::vector<std::uint8_t> b = {'V', 'D', 'I', 'R', 1};
  // The argument's type sets how many bytes are written, so each call spells out its width; a bare
  // 2 would go in as an int.
  auto put = [&](auto v) {
    std::array<std::uint8_t, sizeof(v)> x{};
    put_le(x, 0, v);
    b.insert(b.end(), x.begin(), x.end());
  };
  put(std::uint32_t{5});
  put(std::uint16_t{1});
  put(std::uint16_t{0});
  put(std::uint64_t{100});
  put(std::uint64_t{200});
  b.resize(kVdirHeaderLen, 0x77);  // reserved
  put(std::uint64_t{9});
  put(std::uint16_t{2});
  b.insert(b.end(), {'o', 'k'});
  put(std::uint32_t{1});
  put(std::uint64_t{300});
  put(std::uint64_t{400});
  put(std::uint16_t{0});
  b.push_back(0);  // deleted
  return b;
}

// Both flags must default to false and the last byte must be taken as deleted. Read with the
// version 2 layout, the entry would run two bytes past the end.
TEST(VdirFormat, Version1EntriesReadWithoutFlags) {
  auto d = parse_vdir_body(version1_body());
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->version, kVdirVersion1);
  ASSERT_EQ(d->vaults.size(), 1u);
  EXPECT_EQ(d->vaults[0].vault_id, 9u);
  EXPECT_EQ(d->vaults[0].name, "ok");
  EXPECT_FALSE(d->vaults[0].requires_pin);
  EXPECT_FALSE(d->vaults[0].requires_totp);
  EXPECT_FALSE(d->vaults[0].deleted);
  EXPECT_EQ(d->reserved[0], 0x77);
}

TEST(VdirFormat, ParseErrors) {
  const auto good = *serialize_vdir(sample_dir());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    const char* text;
  };
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(good.begin(), good.begin() + n); };
  // The first vault's name, and the first location entry after both vault entries.
  const std::size_t name0 = sample_dir().vaults[0].name.size();
  // The vault entries take 46 and 35 bytes, so this is 81 after the header. The kind byte follows
  // at +10, behind the vault id (8) and target id (2).
  const std::size_t loc0 = kVdirHeaderLen + (35 + name0) + 35;
  const std::vector<Case> cases = {
      {"empty", {}, "buffer underflow"},
      {"three bytes", {'V', 'D', 'I'}, "buffer underflow"},
      {"bad magic short", {'X', 'D', 'I', 'R'}, "VDIR bad magic"},
      {"magic only", {'V', 'D', 'I', 'R'}, "buffer underflow"},
      {"bad magic", with(0, 'v'), "VDIR bad magic"},
      {"version 0", with(4, 0), "unsupported VDIR version 0"},
      {"version 3", with(4, 3), "unsupported VDIR version 3"},
      {"inside a vault entry", cut(kVdirHeaderLen + 8 + 2 + name0 + 3), "buffer underflow"},
      {"inside a string", cut(kVdirHeaderLen + 12), "buffer underflow"},
      {"kind 5", with(loc0 + 10, 5), "bad location kind"},
      {"kind 5, lead only",
       [&] {
         // Neither string is present here, so the kind must be checked before the locator is read,
         // or the error would be an underflow.
         auto b = cut(loc0 + kLocationFixedLead);
         b[loc0 + 10] = 5;
         return b;
       }(),
       "bad location kind"},
      {"lead cut short", cut(loc0 + kLocationFixedLead - 1), "buffer underflow"},
      {"name not utf8", with(kVdirHeaderLen + 10, 0xFF), "utf8: invalid utf-8 sequence at byte 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_vdir_body(c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.text) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.name;
  }
}

TEST(VdirFormat, NonZeroBooleanBytesReadTrueAndAreWrittenAsOne) {
  auto body = *serialize_vdir(sample_dir());
  // Steps over id, name length, name (11 bytes), 4 + 8 + 8 + 2 and the first flag: 44 bytes after
  // the header. The assertion proves the offset before the byte is changed.
  const std::size_t totp_at = kVdirHeaderLen + 8 + 2 + sample_dir().vaults[0].name.size() + 4 + 8 + 8 + 2 + 1;
  ASSERT_EQ(body[totp_at], 1);
  body[totp_at] = 0x80;
  auto d = parse_vdir_body(body);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->vaults[0].requires_totp);
  EXPECT_EQ((*serialize_vdir(*d))[totp_at], 1);
}

// The length prefix has 16 bits, so longer text is shortened to at most 65535 bytes. A cut inside
// a character would leave invalid UTF-8, which the parser refuses.
TEST(VdirFormat, LongStringsAreCutOnACharacterBoundary) {
  struct Case {
    std::string name;
    std::size_t kept;
  };
  const std::string e_acute = "\xC3\xA9";
  // In the last case 65533 + 2 fills the limit exactly, so the character stays and the two z go.
  const std::vector<Case> cases = {
      {std::string(65535, 'a'), 65535},
      {std::string(70000, 'a'), 65535},
      // The 65,535th and 65,536th bytes are one character: it goes whole.
      {std::string(65534, 'a') + e_acute + "zz", 65534},
      {std::string(65533, 'a') + e_acute + "zz", 65535},
  };
  for (const auto& c : cases) {
    VaultDirectory d = sample_dir();
    d.vaults[0].name = c.name;
    auto body = serialize_vdir(d);
    ASSERT_TRUE(body);
    EXPECT_EQ(get_u16le(*body, kVdirHeaderLen + 8), c.kept);
    auto back = parse_vdir_body(*body);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->vaults[0].name, c.name.substr(0, c.kept));
  }
}

// Wrong counts would make the parser stop early or read past the entries, so they stop the write,
// as does invalid UTF-8.
TEST(VdirFormat, RefusesWhatWouldNotReadBack) {
  VaultDirectory d = sample_dir();
  d.vault_count = 1;
  auto r = serialize_vdir(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "VDIR counts do not match its entries");

  d = sample_dir();
  d.location_count = 3;
  EXPECT_FALSE(serialize_vdir(d));

  d = sample_dir();
  d.locations[1].display_name = "bad \xFF";
  r = serialize_vdir(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "VDIR text not utf8");
}

TEST(VdirFormat, KindNames) {
  // The numbers are what a stored entry holds, so renumbering a kind would change the meaning of
  // existing catalogues.
  const std::pair<std::uint8_t, const char*> names[] = {
      {0, "Local"}, {1, "ExternalDrive"}, {2, "GoogleDrive"}, {3, "Dropbox"}, {4, "OneDrive"}};
  for (auto [v, n] : names) {
    auto k = location_kind_from_byte(v);
    ASSERT_TRUE(k);
    EXPECT_EQ(location_kind_name(*k), n);
  }
  EXPECT_FALSE(location_kind_from_byte(5));
}

}  // namespace
}  // namespace qs
