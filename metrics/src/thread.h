#pragma once
// Named threads whose abnormal end reaches whoever joins them.
//
// spawn_thread runs the body on a new OS thread named `name` (the kernel keeps 15 bytes; an
// empty name leaves the thread unnamed). An exception escaping the body does not end the
// process: it is caught on that thread and join() reports it as an abnormal end.
// A JoinHandle is owned by one thread at a time; dropping it unjoined detaches the thread.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <metrics/error.h>
#include <metrics/result.h>

namespace metrics {

class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();

  bool joinable() const noexcept { return thread_.joinable(); }
  // Waits for the thread; true when its body returned normally, false when it threw.
  // REQUIRES: joinable().
  bool join();

 private:
  friend Result<JoinHandle, Error> spawn_thread(std::string name, std::function<void()> body);
  std::thread thread_;
  std::shared_ptr<bool> panicked_;
};

// Starts `body` on a new thread; fails only when the system cannot create a thread.
Result<JoinHandle, Error> spawn_thread(std::string name, std::function<void()> body);

// Names the calling thread (truncated to the kernel's 15 bytes).
void set_current_thread_name(const std::string& name);

}  // namespace metrics
