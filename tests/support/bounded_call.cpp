/*
 * Runs a function in a forked child and returns its text, or nothing if it fails or exceeds the
 * deadline. The child sends the text through a pipe; the parent collects it until end of file,
 * then reaps the child and checks its exit status.
 */
#include "bounded_call.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velmard_test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers reserve huge ranges of address space, so the memory limit must not be set under them.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// 2 << 30 bytes, or 2 GiB, of address space.
constexpr rlim_t kChildMemory = rlim_t{2} << 30;

// Leaves through _exit, so exit handlers and stdio buffers inherited from the parent don't run or
// flush twice.
[[noreturn]] void child(int out, const std::function<std::string()>& work) {
  if (!kSanitized) {
    const rlimit limit{kChildMemory, kChildMemory};
    ::setrlimit(RLIMIT_AS, &limit);
  }
  const std::string text = work();
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(out, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(2);
    done += static_cast<std::size_t>(n);
  }
  ::_exit(0);
}

}  // namespace

std::optional<std::string> run_bounded(const std::function<std::string()>& work, std::chrono::seconds deadline) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1], work);
  }
  ::close(fds[1]);
  // The parent's write end has to be closed by now, or read() would never report end of file.
  std::string text;
  bool finished = false;
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    // Recomputed on each round, so partial reads and interrupted polls can't extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Only end of file counts as finished; a read error leaves the flag false and the child is
      // killed.
      finished = n == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!finished) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Text from a child that was killed or exited with an error may be partial, so it is dropped.
  if (!finished || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace velmard_test
