#include "thread.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "log.h"

namespace metrics {

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    panicked_ = std::move(other.panicked_);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  if (thread_.joinable()) thread_.detach();
}

bool JoinHandle::join() {
  thread_.join();
  return !*panicked_;
}

namespace {
// The kernel keeps 15 bytes of a name; an empty one leaves the name as it is.
void name_thread(pthread_t thread, const std::string& name) {
  if (name.empty()) return;
  ::pthread_setname_np(thread, name.substr(0, 15).c_str());
}
}  // namespace

void set_current_thread_name(const std::string& name) { name_thread(::pthread_self(), name); }

Result<JoinHandle, Error> spawn_thread(std::string name, std::function<void()> body) {
  JoinHandle handle;
  handle.panicked_ = std::make_shared<bool>(false);
  try {
    handle.thread_ = std::thread([name, body = std::move(body), panicked = handle.panicked_]() {
      set_current_thread_name(name);  // for the body, which may run before the creator names it
      try {
        body();
      } catch (const std::exception& e) {
        *panicked = true;
        SPDLOG_ERROR("thread '{}' panicked: {}", name, e.what());
      } catch (...) {
        *panicked = true;
        SPDLOG_ERROR("thread '{}' panicked", name);
      }
    });
  } catch (const std::system_error& e) {
    return Err(system_error(e.code().value()));
  }
  // Named by its creator too, so that it carries its name from the moment spawn_thread
  // returns (a thread that has already ended makes this fail harmlessly).
  name_thread(handle.thread_.native_handle(), name);
  return handle;
}

}  // namespace metrics
