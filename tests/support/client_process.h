#pragma once
// Test support: ClientProcess runs the velmard-test-client (a database process stand-in) as a
// child process and reads its standard output line by line, so a test can follow the client
// through its progress lines ("queue …", "registered …", "written …", "ready"). The child is
// killed and reaped when the object goes. Used from the test's own thread only.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmard_test {

// The velmard-test-client of this build; the environment variable VELMARD_TEST_CLIENT
// names another one.
std::string test_client_path();

// A user and group to run a child under (the test must run as root).
struct RunAs {
  uid_t uid;
  gid_t gid;
};

class ClientProcess {
 public:
  // Starts `program` with `args` now, or (launch_now false) only prepares its output pipe.
  explicit ClientProcess(std::vector<std::string> args, bool launch_now = true,
                         std::string program = test_client_path());
  // Starts `program` with `args` now under another user.
  ClientProcess(std::vector<std::string> args, RunAs user, std::string program = test_client_path());
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  // Starts a prepared client. Without a user it opens no descriptor in this process, and
  // closes none unless `close_write_end` (otherwise the destructor closes it).
  void launch(bool close_write_end = true);

  // Waits for a line starting with `prefix`; returns it (empty at the deadline or the end of
  // the output).
  std::string wait_line(const std::string& prefix, std::chrono::seconds timeout = std::chrono::seconds(60));

  // Exit status, or -signal; waits for the process.
  int wait();
  void kill_now();

 private:
  void spawn(std::vector<char*>& argv);
  void fork_as(std::vector<char*>& argv, RunAs user);

  std::vector<std::string> args_;
  std::string program_;
  std::optional<RunAs> user_;
  pid_t pid_ = -1;
  int out_ = -1;  // read end of the child's standard output
  int in_ = -1;   // write end, handed to the child
  std::string buffer_;
};

}  // namespace velmard_test
