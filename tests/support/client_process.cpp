/*
 * Runs a program as a child with its standard output on a pipe and hands its lines to the caller.
 * The constructor makes the pipe, launch starts the child by one of two routes, and wait_line then
 * consumes the output through buffer_. Once wait has reaped the child it resets pid_, so a later
 * wait, kill_now or destructor cannot touch a reused process id.
 */
#include "client_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace velmard_test {

std::string test_client_path() {
  if (const char* path = std::getenv("VELMARD_TEST_CLIENT")) return path;
  return VELMARD_TEST_CLIENT_PATH;
}

ClientProcess::ClientProcess(std::vector<std::string> args, bool launch_now, std::string program)
    : args_(std::move(args)), program_(std::move(program)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  out_ = fds[0];
  in_ = fds[1];
  if (launch_now) launch();
}

ClientProcess::ClientProcess(std::vector<std::string> args, RunAs user, std::string program)
    : ClientProcess(std::move(args), false, std::move(program)) {
  // Must be set before launch, which chooses fork_as over spawn by it.
  user_ = user;
  launch();
}

ClientProcess::~ClientProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (out_ >= 0) ::close(out_);
  if (in_ >= 0) ::close(in_);
}

void ClientProcess::launch(bool close_write_end) {
  args_.insert(args_.begin(), program_);
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (user_) {
    fork_as(argv, *user_);
  } else {
    spawn(argv);
  }
  // While this copy stays open the pipe never reports end of output, so wait_line would sit until
  // its deadline after the child exits.
  if (close_write_end) {
    ::close(in_);
    in_ = -1;
  }
}

void ClientProcess::spawn(std::vector<char*>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 1 lacks close-on-exec, so it outlives the exec while both original
  // pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, in_, 1);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
}

void ClientProcess::fork_as(std::vector<char*>& argv, RunAs user) {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec: the parent has threads.
    if (::dup2(in_, 1) < 0) ::_exit(126);
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) ::_exit(125);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

std::string ClientProcess::wait_line(const std::string& prefix, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (std::size_t pos; (pos = buffer_.find('\n')) != std::string::npos;) {
      std::string line = buffer_.substr(0, pos);
      buffer_.erase(0, pos + 1);
      // Lines that don't match are dropped for good: with "queue 1" and "ready" buffered, waiting
      // for "ready" discards "queue 1".
      if (line.rfind(prefix, 0) == 0) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupting signal goes round again, where the time left is recomputed.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return {};
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

int ClientProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // Exit status 3 gives 3; death by SIGKILL gives -9.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

void ClientProcess::kill_now() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

}  // namespace velmard_test
