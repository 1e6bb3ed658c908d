// Files dragged over the view become the page's enter, over, drop and leave
// events, whatever order the toolkit reports the pieces in.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "shell/drop_tracker.hpp"
#include "shell/serial_worker.hpp"

namespace qs {
namespace {

class DropTrackerTest : public testing::Test {
 protected:
  std::vector<DragEvent> events_;
  DropTracker tracker_{[this](const DragEvent& e) { events_.push_back(e); }};
  std::vector<std::filesystem::path> files_{"/home/u/a.txt", "/home/u/b c.pdf"};

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.type);
    return out;
  }
};

TEST_F(DropTrackerTest, ADropSendsEnterOverAndDropWithThePathsAndNoLeave) {
  tracker_.motion(10, 20);
  tracker_.data(files_);  // the data comes after the first motion
  tracker_.motion(11, 21);
  tracker_.motion(30, 40);
  tracker_.leave();  // the toolkit leaves just before it drops
  tracker_.drop(31, 41);
  tracker_.leave_settled();
  tracker_.data(files_);  // asked again for the drop: the drag is over
  ASSERT_EQ(types(), (std::vector<std::string>{"enter", "over", "over", "drop"}));
  EXPECT_EQ(events_[0].paths, files_);
  EXPECT_EQ(events_[0].x, 10);
  EXPECT_TRUE(events_[1].paths.empty());
  EXPECT_EQ(events_[3].paths, files_);
  EXPECT_EQ(events_[3].x, 31);
  EXPECT_EQ(events_[3].y, 41);

  // The next drag starts afresh.
  events_.clear();
  tracker_.motion(1, 1);
  EXPECT_TRUE(events_.empty()) << "an enter with the old drag's paths";
}

TEST_F(DropTrackerTest, ADropBeforeTheDataArrivesWaitsForIt) {
  tracker_.motion(5, 5);
  tracker_.drop(6, 7);
  EXPECT_TRUE(events_.empty());
  tracker_.data(files_);
  ASSERT_EQ(types(), (std::vector<std::string>{"enter", "drop"}));
  EXPECT_EQ(events_[1].paths, files_);
}

TEST_F(DropTrackerTest, LeavingWithoutADropSendsLeaveOnceItSettles) {
  tracker_.motion(5, 5);
  tracker_.data(files_);
  tracker_.leave();
  tracker_.motion(6, 6);  // back over the view before the leave settled
  tracker_.leave_settled();
  tracker_.leave();
  tracker_.leave_settled();
  EXPECT_EQ(types(), (std::vector<std::string>{"enter", "over", "leave"}));
}

TEST_F(DropTrackerTest, ADragWithoutFilesSendsNothing) {
  tracker_.motion(5, 5);
  tracker_.motion(6, 6);
  tracker_.leave();
  tracker_.leave_settled();
  EXPECT_TRUE(events_.empty());
}

TEST(DragEventPayload, HoldsTypePathsAndPosition) {
  const auto payload = drag_event_payload({"drop", {"/a/b", "/c\xff"}, 12.5, 3});
  EXPECT_EQ(payload.dump(),
            "{\"type\":\"drop\",\"paths\":[\"/a/b\",\"/c\xef\xbf\xbd\"],\"position\":{\"x\":12.5,\"y\":3.0}}");
}

TEST(SerialWorker, RunsJobsOneAtATimeInOrderAndGoesOnAfterAFailure) {
  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  {
    SerialWorker worker("qs-test");
    for (int i = 0; i < 20; ++i)
      worker.post([&, i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        if (i == 5) {
          running.fetch_sub(1);
          throw std::runtime_error("job 5 fails");
        }
        order.push_back(i);
        running.fetch_sub(1);
      });
  }  // the destructor runs what was posted
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i)
    if (i != 5) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace qs
