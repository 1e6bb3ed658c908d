/*
 * Checks how a key drive is picked by role from the state's guarded list. Each test takes a fresh
 * state, replaces the list through its write section and asks the two finders. A lock marked by a
 * throw must give the same answer as a list without a match: no drive.
 */
#include "key_pad/dongle_pick.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace qs {
namespace {

DongleRecord record(const char* key_path, DongleRoleKind kind, std::uint8_t uid_byte) {
  DongleRecord d;
  d.key_path = key_path;
  d.role = DongleRole{kind, static_cast<std::uint8_t>(kind == DongleRoleKind::Master ? 1 : 2)};
  d.key_uid.fill(uid_byte);
  return d;
}

// A failed ASSERT here leaves only this helper; the calling test goes on.
void set_list(AppState& state, std::vector<DongleRecord> list) {
  ASSERT_TRUE(state.dongles.write([&](std::vector<DongleRecord>& v) { v = std::move(list); }));
}

TEST(DonglePick, FirstOfEachRoleInListOrder) {
  auto state = new_app_state();
  EXPECT_FALSE(first_master_dongle(state->dongles));
  EXPECT_FALSE(first_slave_dongle(state->dongles));

  // A MASTER and its SLAVE clone: same uid, told apart by path and role.
  const auto slave = record("/media/b/.USBKEY01.dat", DongleRoleKind::Slave, 7);
  const auto master = record("/media/a/.USBKEY01.dat", DongleRoleKind::Master, 7);
  // The SLAVE stands first, so a finder that took the front of the list without looking at the
  // role would fail.
  set_list(*state, {slave, master});
  EXPECT_EQ(first_master_dongle(state->dongles), master);
  EXPECT_EQ(first_slave_dongle(state->dongles), slave);

  // Two MASTERs: the first in scan order.
  const auto second_master = record("/media/c/.USBKEY01.dat", DongleRoleKind::Master, 9);
  set_list(*state, {second_master, slave, master});
  EXPECT_EQ(first_master_dongle(state->dongles), second_master);

  set_list(*state, {master});
  EXPECT_FALSE(first_slave_dongle(state->dongles));
  set_list(*state, {});
  EXPECT_FALSE(first_master_dongle(state->dongles));
}

TEST(DonglePick, MarkedLockFindsNoKeyDrive) {
  auto state = new_app_state();
  set_list(*state, {record("/media/a/.USBKEY01.dat", DongleRoleKind::Master, 1),
                    record("/media/b/.USBKEY01.dat", DongleRoleKind::Slave, 1)});
  // Shows that the list does hold a match, so the empty answers below come from the mark.
  ASSERT_TRUE(first_master_dongle(state->dongles));
  EXPECT_THROW((void)state->dongles.write([](std::vector<DongleRecord>&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  ASSERT_TRUE(state->dongles.poisoned());
  EXPECT_FALSE(first_master_dongle(state->dongles));
  EXPECT_FALSE(first_slave_dongle(state->dongles));
}

}  // namespace
}  // namespace qs
