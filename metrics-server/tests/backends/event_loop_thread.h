#pragma once
// EventLoopThread: a single-threaded Asio event loop run by its own thread, as the backend
// runner gives every asynchronous backend, for tests of those backends.
//
// run() hands a coroutine to the loop and waits for its result. stop() ends the loop and joins
// its thread; objects that live on the loop are then safe to drop from the test's thread.

#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace velmard_test {

class EventLoopThread {
 public:
  EventLoopThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~EventLoopThread() { stop(); }
  EventLoopThread(const EventLoopThread&) = delete;
  EventLoopThread& operator=(const EventLoopThread&) = delete;

  boost::asio::io_context& io() { return io_; }

  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs `task` on the loop and waits for its result (rethrows what it threw).
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(io_, fulfil(std::move(task), promise), [promise](std::exception_ptr failure) {
      if (failure) promise->set_exception(failure);
    });
    return future.get();
  }

 private:
  template <class T>
  static boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
    promise->set_value(co_await std::move(task));
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace velmard_test
