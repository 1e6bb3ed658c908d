#pragma once
// One thread that runs jobs one at a time, in the order they were posted:
// the command bodies run here, so the window's main loop stays free to paint.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qs {

class SerialWorker {
 public:
  // `name` is the thread's name as the system shows it (at most 15 bytes).
  explicit SerialWorker(std::string name);
  // Runs the jobs already posted, then ends the thread.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // From any thread. A job that throws is reported on standard error and the
  // worker goes on.
  void post(std::function<void()> job);

 private:
  void run();

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qs
