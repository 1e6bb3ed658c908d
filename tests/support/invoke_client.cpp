/*
 * Drives a child process that speaks JSON, one value per line, over its standard input and output.
 * The constructor starts it; a call then sends one line and reads until an answer arrives,
 * gathering the events that come before it. Bytes read past a line's end stay in a buffer for the
 * next read. Requests must go one at a time, since an answer is matched to its call by order
 * alone. `finish` ends the input and waits for the exit, while the destructor kills a child that
 * is still running.
 */
#include "support/invoke_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qs::test {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("invoke_client: " + what + ": " + std::strerror(errno));
}

std::vector<std::string> child_environment(const InvokeEnv& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Drops inherited entries that are about to be changed, so that no name appears twice. For
    // "PATH=/bin" the name compared is "PATH".
    if (!changes.contains(entry.substr(0, entry.find('=')))) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

}  // namespace

InvokeClient::InvokeClient(const InvokeEnv& env) {
  // The runner's input is a socket so that writing to a runner that died
  // reports EPIPE (MSG_NOSIGNAL) instead of killing the test with SIGPIPE.
  int in[2];
  int out[2];
  // Index 0 is this side and index 1 the child's. All ends are close-on-exec, and only the copies
  // made by dup2 below stay open in the child.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) fail("socketpair");
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe2");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

  std::vector<std::string> envs = child_environment(env);
  std::vector<char*> envp;
  // These pointers lead into the strings of `envs`, which must stay unchanged until the spawn is
  // done.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = QS_INVOKE_PATH;
  char* argv[] = {path.data(), nullptr};

  int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  // The child's ends are closed here as well: while this process held the output's write end,
  // `read_line` would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[1]);
  ::close(out[1]);
  to_child_ = in[0];
  from_child_ = out[0];
  if (rc != 0) {
    pid_ = -1;
    // posix_spawn returns its error number and need not set errno, which `fail` reads.
    errno = rc;
    fail("posix_spawn " + path);
  }
}

InvokeClient::~InvokeClient() {
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
  // `finish` sets the pid to -1, so a child already waited for is not signalled again; its number
  // could belong to another process by then.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void InvokeClient::send_line(std::string_view line) {
  std::string data(line);
  data += '\n';
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(to_child_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("send to quillstave-invoke");
    // A send may take only part of the data, so the loop goes on from where it stopped.
    sent += static_cast<std::size_t>(n);
  }
}

InvokeJson InvokeClient::read_line() {
  for (;;) {
    // The buffer is searched before reading, because one read can bring several lines. Reading
    // first could block while a complete line is already here.
    auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return InvokeJson::parse(line);
    }
    char chunk[4096];
    ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read from quillstave-invoke");
    if (n == 0) throw std::runtime_error("invoke_client: quillstave-invoke ended its output");
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

InvokeResult InvokeClient::read_until_answer() {
  InvokeResult result;
  for (;;) {
    InvokeJson line = read_line();
    if (line.contains("event")) {
      result.events.push_back({line["event"].get<std::string>(), line["payload"]});
    } else if (line.contains("ok")) {
      result.ok = line["ok"];
      return result;
    } else {
      // Neither an event nor "ok", so it must be an error; `at` throws if "err" is missing too.
      result.err = line.at("err").get<std::string>();
      return result;
    }
  }
}

InvokeResult InvokeClient::call(std::string_view cmd, const InvokeJson& args) {
  InvokeJson request = InvokeJson::object();
  request["cmd"] = std::string(cmd);
  request["args"] = args;
  // `dump` without an indent writes no line breaks and escapes those inside strings, so a request
  // is always one line.
  return call_raw(request.dump());
}

InvokeResult InvokeClient::call_raw(std::string_view line) {
  send_line(line);
  return read_until_answer();
}

// Closes only the sending half, so the child sees the end of its input and can still write. The
// result is the raw wait status, to be read with macros such as WIFEXITED.
int InvokeClient::finish() {
  ::shutdown(to_child_, SHUT_WR);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  pid_ = -1;
  return status;
}

}  // namespace qs::test
