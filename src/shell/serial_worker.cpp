/*
 * Feeds one thread from a queue guarded by mutex_, with wake_ announcing new jobs and the stop.
 * Each job runs outside the lock, so it may itself post more. The destructor blocks until the
 * queue is drained.
 */
#include "shell/serial_worker.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>

namespace qs {

SerialWorker::SerialWorker(std::string name) : name_(std::move(name)), thread_([this] { run(); }) {}

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SerialWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void SerialWorker::run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Waking with an empty queue means stopping_ is set; checking the queue instead of the flag
      // lets posted jobs finish.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[%s] a job failed: %s\n", name_.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "[%s] a job failed\n", name_.c_str());
    }
  }
}

}  // namespace qs
