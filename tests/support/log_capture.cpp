#include "log_capture.h"

#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include <metrics/rate_limited_log.h>

namespace velmard_test {

struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  mutable std::mutex lines_mu;
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(lines_mu);
    lines.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 public:
  // Returns once no log call is inside this sink: one that ran before has released the sink's
  // lock, which orders it before whatever follows (the sink's destruction).
  void wait_for_writers() { std::lock_guard lock(this->mutex_); }
};

namespace {
// The loggers of ended captures, kept until the process exits: a detached thread (a UDP
// sender, a backend) may have logged through one without anything the test can join, so
// freeing it could race with that thread's last reads of it.
void retire(std::shared_ptr<spdlog::logger> logger) {
  static std::mutex mu;
  static auto* const retired = new std::vector<std::shared_ptr<spdlog::logger>>();
  std::lock_guard lock(mu);
  retired->push_back(std::move(logger));
}
}  // namespace

LogCapture::LogCapture(spdlog::level::level_enum level)
    : sink_(std::make_shared<Sink>()),
      logger_(std::make_shared<spdlog::logger>("capture", sink_)),
      previous_(spdlog::default_logger()) {
  logger_->set_level(level);
  spdlog::set_default_logger(logger_);
  metrics::RateLimitedLog::forget_all();
}

LogCapture::~LogCapture() {
  retire(logger_);
  spdlog::set_default_logger(previous_);
  sink_->wait_for_writers();
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lock(sink_->lines_mu);
  return sink_->lines;
}

std::size_t LogCapture::count(const std::string& needle) const {
  std::size_t n = 0;
  for (const auto& line : messages()) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace velmard_test
