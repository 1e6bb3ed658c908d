#pragma once
// Files dragged from the desktop over the view, as the page's drag-drop
// events: "enter" (with the paths), "over", "drop" (with the paths) and
// "leave", each with the pointer's position in the view's CSS pixels.
//
// The toolkit reports a drag in pieces: motions, the dragged data once asked
// for (it may come after the first motion), a leave, and on a drop a leave
// followed at once by the drop. So "enter" waits for the data, and a leave is
// only final when no drop follows it (the caller calls leave_settled() a
// moment after leave()).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qs {

struct DragEvent {
  std::string type;  // "enter", "over", "drop", "leave"
  std::vector<std::filesystem::path> paths;
  double x = 0;
  double y = 0;
};

// {type, paths, position: {x, y}}, paths as lossy UTF-8 text.
nlohmann::ordered_json drag_event_payload(const DragEvent& event);

class DropTracker {
 public:
  explicit DropTracker(std::function<void(const DragEvent&)> emit) : emit_(std::move(emit)) {}

  void motion(double x, double y);
  // The dragged files (the data of a motion or of the drop).
  void data(std::vector<std::filesystem::path> paths);
  void leave();
  void leave_settled();
  void drop(double x, double y);

 private:
  void send(const char* type, bool with_paths);
  void reset();

  std::function<void(const DragEvent&)> emit_;
  bool active_ = false;
  bool entered_ = false;
  bool leave_pending_ = false;
  bool drop_pending_ = false;
  std::optional<std::vector<std::filesystem::path>> paths_;
  double x_ = 0;
  double y_ = 0;
};

}  // namespace qs
