// The progress events of imports and decryptions: which reports go out (a few
// a second, always the first and the complete one) and their payload.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "commands/transfer_events.hpp"

namespace qs {
namespace {

using std::chrono::milliseconds;

TEST(ProgressThrottle, PassesTheFirstTheCompleteAndOneReportAnInterval) {
  // The throttle asks this variable for the time through a reference capture, so a test moves the
  // clock by assigning to it and never sleeps.
  auto now = std::chrono::steady_clock::time_point{};
  ProgressThrottle throttle([&] { return now; }, milliseconds(250));
  const auto at = [&](int ms, TransferProgress p) {
    now = std::chrono::steady_clock::time_point{} + milliseconds(ms);
    return throttle.due(p);
  };
  const TransferProgress part{1, 3, 100, 900}, more{2, 3, 500, 900}, done{3, 3, 900, 900};
  // Traced with the 250 ms interval: 0 passes as the first report, 10 and 249 fall inside the
  // interval, and 250 passes because the limit itself counts. The interval then restarts at 250,
  // so 300 and 499 (249 ms later) are held back and 510 passes. 511 comes 1 ms after a passed
  // report and still goes out, as 3 of 3 files are done.
  std::vector<bool> out{at(0, {0, 3, 0, 900}), at(10, part),  at(249, part), at(250, part),
                        at(300, more),         at(499, more), at(510, more), at(511, done)};
  EXPECT_EQ(out, (std::vector<bool>{true, false, false, true, false, false, true, true}));
}

TEST(ProgressThrottle, ASecondRunOfNothingIsCompleteAtOnce) {
  auto now = std::chrono::steady_clock::time_point{};
  ProgressThrottle throttle([&] { return now; });
  EXPECT_TRUE(throttle.due({0, 0, 0, 0}));
  // The clock has not moved since the first call, so only the rule for complete reports can let
  // this one through.
  EXPECT_TRUE(throttle.due({0, 0, 0, 0}));
}

TEST(TransferProgressPayload, FieldsInOrderWithExactNumbers) {
  EXPECT_EQ(transfer_progress_payload("import", 7, {1, 2, 1ULL << 40, (1ULL << 40) + 1}).dump(),
            R"({"operation":"import","vault_id":7,"files_done":1,"files_total":2,"bytes_done":1099511627776,)"
            R"("bytes_total":1099511627777})");
}

TEST(TransferMeter, StreamedBytesNeverPassTheTotalAndEachFileEndsAtItsSize) {
  std::vector<TransferProgress> seen;
  TransferMeter meter([&](const TransferProgress& p) { seen.push_back(p); }, 2, 100);
  meter.start();
  meter.bytes(30);
  meter.bytes(45);  // a sealed stream writes a little more than its file
  meter.file_done(70);
  // The first file overshot to 75 but ended at its size, 70, so these 20 bytes give 90 and not 95.
  // The report between them stays at 75, since progress must not step back.
  meter.bytes(20);
  // 90 + 50 would be 140, so the report is held at the total, 100.
  meter.bytes(50);
  meter.file_done(30);
  EXPECT_EQ(seen, (std::vector<TransferProgress>{{0, 2, 0, 100},
                                                 {0, 2, 30, 100},
                                                 {0, 2, 75, 100},
                                                 {1, 2, 75, 100},
                                                 {1, 2, 90, 100},
                                                 {1, 2, 100, 100},
                                                 {2, 2, 100, 100}}));
}

TEST(TransferMeter, AFileThatGrewSinceItWasCountedRaisesTheTotals) {
  std::vector<TransferProgress> seen;
  TransferMeter meter([&](const TransferProgress& p) { seen.push_back(p); }, 1, 10);
  meter.start();
  meter.file_done(25);
  EXPECT_EQ(seen.back(), (TransferProgress{1, 1, 25, 25}));
}

}  // namespace
}  // namespace qs
