#pragma once
// Helpers of the account tests: the development account service of
// tools/account-service run as a child process, a self-signed certificate for
// 127.0.0.1, standard error captured around a call, and an App whose account
// calls go to a chosen base address with a short deadline.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/http_client.hpp"
#include "drives/drive_fixture.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace qs::test {

inline constexpr auto kTestDeadline = std::chrono::milliseconds(300);
inline constexpr std::string_view kPython = "/usr/bin/python3";

inline std::filesystem::path account_service_script() {
  return std::filesystem::path(QS_SOURCE_DIR) / "tools/account-service/account_service.py";
}

// The error text of a result, or "" for a success.
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string() : r.error();
}

// Runs a program to its end with its output discarded; its wait status.
inline int run_quietly(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A self-signed certificate whose only name is the address 127.0.0.1.
inline TestCertificate make_test_certificate(const std::filesystem::path& dir) {
  TestCertificate c{dir / "cert.pem", dir / "key.pem"};
  const int status =
      run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                   c.key.string(), "-out", c.cert.string()});
  if (status != 0) throw std::runtime_error("openssl req failed");
  return c;
}

// The development account service, started with an accounts file of the
// test's own. It stops at the end of its input (stop(), or the destructor).
class DevService {
 public:
  struct Options {
    std::filesystem::path accounts;
    std::optional<TestCertificate> tls;
  };

  explicit DevService(const Options& options) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    std::vector<std::string> argv{std::string(kPython), account_service_script().string(), "--accounts",
                                  options.accounts.string()};
    if (options.tls) {
      argv.insert(argv.end(), {"--tls-cert", options.tls->cert.string(), "--tls-key", options.tls->key.string()});
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_service_ = in[1];
    from_service_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start the account service");
    }
    while (password_.empty()) {
      const std::string line = read_line();
      if (auto at = line.find("listening on "); at != std::string::npos) url_ = line.substr(at + 13);
      if (auto at = line.find(" password "); at != std::string::npos) password_ = line.substr(at + 10);
    }
  }
  ~DevService() {
    if (pid_ > 0 && stop(std::chrono::seconds(10)) < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (from_service_ >= 0) ::close(from_service_);
  }
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  const std::string& url() const { return url_; }
  // The password of every sample account for this run.
  const std::string& password() const { return password_; }
  pid_t pid() const { return pid_; }

  // Closes the service's input and waits up to `limit` for it to end: its
  // wait status, or -1 when it is still running.
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (to_service_ >= 0) ::close(to_service_);
    to_service_ = -1;
    return wait(limit);
  }
  int wait(std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() > give_up) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

 private:
  std::string read_line() {
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      pollfd p{from_service_, POLLIN, 0};
      char chunk[1024];
      ssize_t n = ::poll(&p, 1, 20'000) == 1 ? ::read(from_service_, chunk, sizeof chunk) : -1;
      if (n <= 0) throw std::runtime_error("the account service did not start");
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_service_ = -1;
  int from_service_ = -1;
  std::string buffered_;
  std::string url_;
  std::string password_;
};

// Standard error of this process between construction and take().
class StderrCapture {
 public:
  StderrCapture() { testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) (void)testing::internal::GetCapturedStderr();
  }
  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// The account client gives up after kTestDeadline in this scope (only for
// servers that stall: the development service may take longer than that on
// a busy machine).
class ShortDeadline {
 public:
  ShortDeadline() { set_account_client_options({kTestDeadline, std::nullopt}); }
  ~ShortDeadline() { set_account_client_options({}); }
  ShortDeadline(const ShortDeadline&) = delete;
  ShortDeadline& operator=(const ShortDeadline&) = delete;
};

// An App with folders as volumes and a local pad folder of its own (see
// DrivesTest), whose account calls go to the base address given to
// point_at().
class AccountTest : public DrivesTest {
 protected:
  void point_at(const std::string& base) { api_url_.emplace("ORVUNE_API_URL", base); }

  std::optional<std::string> access_token() const { return token(state_->session_access_token); }
  std::optional<std::string> refresh_token() const { return token(state_->session_refresh_token); }
  void set_session(const std::string& access, const std::string& refresh) {
    (void)state_->session_access_token.write([&](auto& t) { t = access; });
    (void)state_->session_refresh_token.write([&](auto& t) { t = refresh; });
  }

 private:
  static std::optional<std::string> token(const Guarded<std::optional<std::string>>& field) {
    return field.read([](const std::optional<std::string>& t) { return t; }).value_or(std::nullopt);
  }

  std::optional<ScopedEnv> api_url_;
};

// An AccountTest against the development service, with a key drive plugged
// in, so the local pad plays no part.
class AccountServiceTest : public AccountTest {
 protected:
  AccountServiceTest() : service_({service_dir_.path() / "accounts.json", std::nullopt}) {
    drive("usb", uid_of(0x11));
    point_at(service_.url());
  }

  TempDir service_dir_;
  DevService service_;
};

}  // namespace qs::test
