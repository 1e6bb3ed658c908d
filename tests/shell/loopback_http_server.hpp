/*
 * Serves canned replies from a background thread, so a test can point a client at a local address
 * and then ask how often a path was fetched. The constructor has the socket listening and its port
 * known before the thread starts. From then on the test thread sets routes and reads counts while
 * the server thread looks them up, so one mutex guards both maps. Destruction raises the stop flag
 * and joins the thread before closing the socket that thread polls.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the updater's tests: each path
// answers a fixed status and body; requests are counted per path. One
// connection at a time, "Connection: close". Stops at the end of scope.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace qs::test {

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel pick a free one; getsockname then reads back the
    // choice for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The thread holds a pointer to this object, so it must not be copied.
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  void route(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mutex_);
    routes_[path] = {status, std::move(body)};
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  struct Route {
    int status = 404;
    std::string body;
  };

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets the loop see stop_ within about 50 ms even when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    std::string request;
    char buf[4096];
    // The header may arrive in pieces, so reading goes on until its blank line. A client silent
    // for two seconds is dropped.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const auto first_space = request.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4 on.
    const auto second_space = request.find(' ', first_space + 1);
    const std::string path = request.substr(first_space + 1, second_space - first_space - 1);
    Route route;
    {
      std::lock_guard lock(mutex_);
      // Counted before the reply goes out, so a client that has its answer is already in the
      // count. Unknown paths count too, and keep the default 404.
      ++counts_[path];
      if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
    }
    std::string response = "HTTP/1.1 " + std::to_string(route.status) +
                           " X\r\nContent-Length: " + std::to_string(route.body.size()) +
                           "\r\nConnection: close\r\n\r\n" + route.body;
    std::size_t sent = 0;
    while (sent < response.size()) {
      // send may take only part of the data, and MSG_NOSIGNAL turns a closed peer into an error
      // instead of a SIGPIPE that would end the test program.
      const ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> counts_;
  std::thread thread_;
};

}  // namespace qs::test
