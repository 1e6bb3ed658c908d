/*
 * Turns the toolkit's separate drag reports into an ordered series of page events. Motion and drop
 * record the position, data supplies the paths, and whichever completes the picture sends the
 * event through the callback. The flags and paths last for one drag, until a drop is sent or a
 * leave settles.
 */
#include "shell/drop_tracker.hpp"

#include "base/paths.hpp"

namespace qs {

nlohmann::ordered_json drag_event_payload(const DragEvent& event) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["type"] = event.type;
  // Created as an array so that an event without paths carries [] and not null.
  auto paths = nlohmann::ordered_json::array();
  for (const auto& p : event.paths) paths.push_back(path_display(p));
  payload["paths"] = std::move(paths);
  payload["position"] = {{"x", event.x}, {"y", event.y}};
  return payload;
}

void DropTracker::send(const char* type, bool with_paths) {
  // Uses the last recorded position: if motions at (10, 20) and (12, 20) precede the data, "enter"
  // reports (12, 20).
  DragEvent event{type, {}, x_, y_};
  if (with_paths && paths_) event.paths = *paths_;
  emit_(event);
}

void DropTracker::reset() {
  active_ = entered_ = leave_pending_ = drop_pending_ = false;
  paths_.reset();
}

void DropTracker::motion(double x, double y) {
  x_ = x;
  y_ = y;
  // A motion after a leave that had not settled: the pointer came back.
  leave_pending_ = false;
  if (!active_) {
    active_ = true;
    if (paths_) {
      entered_ = true;
      send("enter", true);
    }
    return;
  }
  if (entered_) send("over", false);
}

void DropTracker::data(std::vector<std::filesystem::path> paths) {
  // Data asked for after the drag ended belongs to no drag.
  if (!active_) return;
  paths_ = std::move(paths);
  if (active_ && !entered_) {
    entered_ = true;
    send("enter", true);
  }
  if (drop_pending_) {
    send("drop", true);
    reset();
  }
}

void DropTracker::leave() {
  if (active_) leave_pending_ = true;
}

void DropTracker::leave_settled() {
  if (!leave_pending_) return;
  if (entered_) send("leave", false);
  reset();
}

void DropTracker::drop(double x, double y) {
  x_ = x;
  y_ = y;
  leave_pending_ = false;
  active_ = true;
  if (paths_) {
    if (!entered_) send("enter", true);
    send("drop", true);
    reset();
  } else {
    // The drop waits for data(), which then sends "enter" if needed, "drop" at this position, and
    // resets.
    drop_pending_ = true;
  }
}

}  // namespace qs
