/*
 * Checks how a drive record is turned into the fields and the JSON text that the events carry,
 * together with the helpers for role text, name text and path comparison. One fully filled sample
 * record serves several tests, which change a single field and convert it again. The last test
 * runs on the demo fixture, because whether a record counts as the demo pad depends on the pad
 * folder in force at the time of the conversion.
 */
#include "drives/dongle_info.hpp"

#include <gtest/gtest.h>

#include "demo_mode/demo_fixture.hpp"

namespace qs {
namespace {

DongleRecord sample_record() {
  DongleRecord r;
  r.mount_point = "/media/key";
  r.key_path = "/media/key/.USBKEY01.dat";
  r.log_path = "/media/key/.0102030405060708090A0B0C0D0E0F10.otpl";
  r.log_present = true;
  // The bytes run from 1 to 16, so the hex text 01 to 10 shows both the byte order and that
  // leading zeros are kept.
  for (std::size_t i = 0; i < r.key_uid.size(); ++i) r.key_uid[i] = static_cast<std::uint8_t>(i + 1);
  r.role = DongleRole{DongleRoleKind::Slave, 2};
  // This is the largest 64-bit unsigned value. A conversion through a signed or floating-point
  // number would change its digits.
  r.pad_bytes = 18446744073709551615ull;
  r.key_len = 18446744073709551615ull;
  r.dongle_name = {'D', 'R', 'I', 'V', 'E', '0', '0', '1'};
  r.key_name = {'U', 'S', 'B', 'K', 'E', 'Y', 0, 0};
  r.drive_label = "KEY A";
  // drive_filesystem is left unset after this, which gives the JSON test an absent field to show
  // as null.
  r.drive_capacity = 8'000'000'000ull;
  return r;
}

TEST(DongleInfo, FieldsInRecordOrderWithNullForAbsent) {
  const auto json = to_json(dongle_record_to_dto(sample_record()));
  // Comparing the dumped text rather than single fields also fixes the order of the keys.
  EXPECT_EQ(json.dump(),
            R"({"mount_point":"/media/key","key_path":"/media/key/.USBKEY01.dat",)"
            R"("log_path":"/media/key/.0102030405060708090A0B0C0D0E0F10.otpl","log_present":true,)"
            R"("key_uid_hex":"0102030405060708090a0b0c0d0e0f10","role":"SLAVE",)"
            R"("pad_bytes":18446744073709551615,"key_len":18446744073709551615,"dongle_name":"DRIVE001",)"
            R"("dongle_name_hex":"4452495645303031","key_name":"USBKEY","is_demo":false,"drive_label":"KEY A",)"
            R"("drive_capacity":8000000000,"drive_filesystem":null})");
}

TEST(DongleInfo, RoleText) {
  struct Case {
    DongleRole role;
    const char* text;
  };
  // The number has to fit the kind: 1 with Master and 2 with Slave give the names, while 0 and 200
  // show up as UNKNOWN with the number, although a kind is set.
  for (const Case& c :
       {Case{{DongleRoleKind::Master, 1}, "MASTER"}, Case{{DongleRoleKind::Slave, 2}, "SLAVE"},
        Case{{DongleRoleKind::Master, 0}, "UNKNOWN(0)"}, Case{{DongleRoleKind::Slave, 200}, "UNKNOWN(200)"}})
    EXPECT_EQ(dongle_role_text(c.role), c.text);
}

TEST(DongleInfo, NamesAreLossyAndLoseTrailingNulsOnly) {
  // The NUL between A and B stays and the five at the end go, leaving three characters. The
  // expected string needs its explicit length, since a plain literal would end at the first NUL.
  EXPECT_EQ(name8_text({'A', 0, 'B', 0, 0, 0, 0, 0}), std::string("A\0B", 3));
  EXPECT_EQ(name8_text({0, 0, 0, 0, 0, 0, 0, 0}), "");
  // 0xFF cannot occur in UTF-8 and becomes U+FFFD, the three bytes EF BF BD. The literal is split
  // there because the hex escape would otherwise swallow the C, D, E and F that follow.
  EXPECT_EQ(name8_text({'A', 'B', 0xFF, 'C', 'D', 'E', 'F', 'G'}),
            "AB\xEF\xBF\xBD"
            "CDEFG");
  DongleRecord r = sample_record();
  // C3 A9 is one valid two-byte character, so the text keeps it, while the hex form shows all
  // eight bytes with the trailing zeros.
  r.dongle_name = {0xC3, 0xA9, 'X', 0, 0, 0, 0, 0};
  const auto info = dongle_record_to_dto(r);
  EXPECT_EQ(info.dongle_name, "\xC3\xA9X");
  EXPECT_EQ(info.dongle_name_hex, "c3a9580000000000");
}

TEST(DongleInfo, PathsCompareByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Doubled or trailing separators and "." make no difference. Letter case does, ".." is not
  // resolved, and a relative path never equals an absolute one.
  for (const Case& c : {Case{"/media/key", "/media/key", true}, Case{"/media/key/", "/media/key", true},
                        Case{"/media//key", "/media/key", true}, Case{"/media/./key", "/media/key", true},
                        Case{"/media/key", "/media/Key", false}, Case{"/media/key/..", "/media", false},
                        Case{"media/key", "/media/key", false}})
    EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

class DongleInfoDemo : public test::DemoRootTest {};

TEST_F(DongleInfoDemo, IsDemoWhenTheMountPointIsTheLocalPadFolder) {
  DongleRecord r = sample_record();
  r.mount_point = root() / "";  // a trailing separator still names the folder
  EXPECT_TRUE(dongle_record_to_dto(r).is_demo);
  // A folder below the pad folder is not the pad: the whole path must match, not just its
  // beginning.
  r.mount_point = root() / "sub";
  EXPECT_FALSE(dongle_record_to_dto(r).is_demo);
}

}  // namespace
}  // namespace qs
