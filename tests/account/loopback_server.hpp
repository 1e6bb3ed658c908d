#pragma once
// A tiny HTTP server on 127.0.0.1 for the failure shapes of the account
// client: it records every request and answers each with the oldest scripted
// reply not used yet (the last one used again once there is none; 200 with an
// empty body before the first), or stalls before the answer or after its
// headers until the client gives up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace qs::test {

struct ScriptedReply {
  enum class Stall : std::uint8_t { None, BeforeAnswer, AfterHeaders };
  int status = 200;
  std::string body;
  std::vector<std::string> extra_headers;
  Stall stall = Stall::None;
};

inline ScriptedReply reply(int status, std::string body, ScriptedReply::Stall stall = ScriptedReply::Stall::None) {
  return {status, std::move(body), {}, stall};
}

struct RecordedRequest {
  std::string method;
  std::string target;
  // Lower-case names.
  std::map<std::string, std::string> headers;
  std::string body;
};

class LoopbackServer {
 public:
  LoopbackServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("loopback server: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  int port() const { return port_; }

  void script(ScriptedReply r) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(r));
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits for `fd` to be readable; false once the server stops.
  bool wait_readable(int fd, int timeout_ms) const {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      int n = ::poll(&p, 1, std::min(timeout_ms, 20));
      if (n > 0) return true;
      timeout_ms -= 20;
      if (timeout_ms <= 0) return false;
    }
    return false;
  }

  void serve() {
    while (!stop_) {
      if (!wait_readable(listener_, 1'000'000)) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }

  // Holds the connection until the client closes it or the server stops.
  void hold(int fd) const {
    char sink[512];
    while (wait_readable(fd, 1'000'000))
      if (::read(fd, sink, sizeof sink) <= 0) return;
  }

  void handle(int fd) {
    std::string data;
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!read_some(fd, data)) return;
    }
    RecordedRequest request = parse_head(data.substr(0, head_end));
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoul(it->second);
    data.erase(0, head_end + 4);
    while (data.size() < length)
      if (!read_some(fd, data)) return;
    request.body = data.substr(0, length);

    ScriptedReply r;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      if (!script_.empty()) {
        last_ = std::move(script_.front());
        script_.pop_front();
      }
      r = last_;
    }
    if (r.stall == ScriptedReply::Stall::BeforeAnswer) return hold(fd);
    std::string head =
        fmt::format("HTTP/1.1 {} Scripted\r\nContent-Length: {}\r\nConnection: close\r\n", r.status, r.body.size());
    for (const auto& h : r.extra_headers) head += h + "\r\n";
    head += "\r\n";
    write_all(fd, head);
    if (r.stall == ScriptedReply::Stall::AfterHeaders) return hold(fd);
    write_all(fd, r.body);
  }

  bool read_some(int fd, std::string& data) const {
    if (!wait_readable(fd, 10'000)) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  static void write_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  static RecordedRequest parse_head(const std::string& head) {
    RecordedRequest r;
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const std::size_t sp1 = first.find(' ');
    const std::size_t sp2 = first.find(' ', sp1 + 1);
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos && line_end < head.size()) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::size_t value_start = line.find_first_not_of(' ', colon + 1);
      r.headers[name] = value_start == std::string::npos ? "" : line.substr(value_start);
    }
    return r;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::deque<ScriptedReply> script_;
  ScriptedReply last_;
  std::vector<RecordedRequest> requests_;
  std::thread thread_;
};

}  // namespace qs::test
