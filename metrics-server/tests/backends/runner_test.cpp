#include <metrics_server/backends/runner.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <gtest/gtest.h>

#include "log_capture.h"

namespace velmard::aggregator::processing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velmard_test::wait_until;

AggregatedTimestamp snapshot_at(std::uint64_t ts) {
  return AggregatedTimestamp{{{metrics::make_shared_name("m"), CounterValue{ts}}}, ts};
}

// What a fake backend was asked to do; shared by every instance made from one config.
struct Script {
  std::mutex mu;
  std::deque<bool> init_results;  // next attempts' outcomes; empty means success
  std::deque<bool> send_results;  // next sends' outcomes; empty means success
  int inits = 0;
  int alive = 0;
  std::vector<std::uint64_t> sent;
  std::thread::id init_thread;
  std::string init_thread_name;

  bool next(std::deque<bool>& results) {
    if (results.empty()) return true;
    const bool ok = results.front();
    results.pop_front();
    return ok;
  }
  int sends() {
    std::lock_guard lock(mu);
    return static_cast<int>(sent.size());
  }
  int live() {
    std::lock_guard lock(mu);
    return alive;
  }
};

struct FakeError {
  std::string text;
  metrics::Error to_error() const { return metrics::Error(text, metrics::Error("test cause")); }
};

// The behaviour shared by the blocking and the asynchronous fake.
class FakeCore {
 public:
  struct Config {
    std::shared_ptr<Script> script;
  };
  using Error = FakeError;
  static constexpr const char* kName = "Fake";

  explicit FakeCore(std::shared_ptr<Script> script) : script_(std::move(script)) {
    std::lock_guard lock(script_->mu);
    ++script_->alive;
  }
  FakeCore(FakeCore&& other) noexcept : script_(std::move(other.script_)) {}
  FakeCore& operator=(FakeCore&& other) noexcept {
    drop();
    script_ = std::move(other.script_);
    return *this;
  }
  ~FakeCore() { drop(); }

  static metrics::Result<void, Error> attempt(Script& script) {
    std::lock_guard lock(script.mu);
    ++script.inits;
    script.init_thread = std::this_thread::get_id();
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    script.init_thread_name = name;
    if (!script.next(script.init_results)) return metrics::Err(FakeError{"init refused"});
    return {};
  }
  metrics::Result<void, Error> deliver(const AggregatedTimestamp& snapshot) {
    std::lock_guard lock(script_->mu);
    script_->sent.push_back(snapshot.timestamp);
    if (!script_->next(script_->send_results)) return metrics::Err(FakeError{"send refused"});
    return {};
  }

 private:
  void drop() noexcept {
    if (!script_) return;
    std::lock_guard lock(script_->mu);
    --script_->alive;
    script_.reset();
  }
  std::shared_ptr<Script> script_;
};

struct FakeSync : FakeCore {
  using FakeCore::FakeCore;
  static metrics::Result<FakeSync, Error> init(Config config) {
    if (auto ok = attempt(*config.script); !ok) return metrics::Err(ok.error());
    return FakeSync(config.script);
  }
  metrics::Result<void, Error> send(const AggregatedTimestamp& snapshot) { return deliver(snapshot); }
};

struct FakeAsync : FakeCore {
  using FakeCore::FakeCore;
  static asio::awaitable<metrics::Result<FakeAsync, Error>> init(Config config) {
    if (auto ok = attempt(*config.script); !ok) co_return metrics::Err(ok.error());
    co_return FakeAsync(config.script);
  }
  asio::awaitable<metrics::Result<void, Error>> send(const AggregatedTimestamp& snapshot) {
    co_return deliver(snapshot);
  }
};

static_assert(backends::SyncBackend<FakeSync>);
static_assert(backends::AsyncBackend<FakeAsync>);

// The runner's monotonic clock, set by hand in milliseconds after a fixed start.
struct FakeClock {
  std::shared_ptr<metrics::ManualClock> manual =
      std::make_shared<metrics::ManualClock>(metrics::Clock::WallTime{}, metrics::Clock::MonotonicTime{std::chrono::hours(1)});
  metrics::ClockPtr clock() const { return manual; }
  void at(std::chrono::milliseconds since_start) {
    manual->set_monotonic(metrics::Clock::MonotonicTime{std::chrono::hours(1)} + since_start);
  }
};

void run_on(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.restart();
  io.run();
}

// ----- retry pacing -----

struct Step {
  std::chrono::milliseconds at;  // since the first attempt
  std::deque<bool> init_results;
  std::deque<bool> send_results;
  int inits;                     // attempts so far, the first one included
  std::vector<std::uint64_t> sent;
};

const std::string kInitFailed = "Unable to init backend \"Fake\": init refused\nCaused by:\n  -> test cause";
const std::string kInitialized = "Backend \"Fake\" initialized";
const std::string kSendFailed = "Backend Fake returned error while sending: send refused\nCaused by:\n  -> test cause";

// The first attempt (at 0) fails; then one snapshot per step.
const std::vector<Step> kPacing = {
    {1s, {}, {}, 1, {}},                // down: dropped, no attempt
    {9999ms, {}, {}, 1, {}},            // 9 whole seconds: still no attempt
    {10s, {true}, {true}, 2, {10}},     // attempt succeeds, this snapshot goes out at once
    {11s, {}, {false}, 2, {10, 11}},    // send fails: instance dropped
    {15s, {}, {}, 2, {10, 11}},         // 5 s after the last attempt: dropped silently
    {19500ms, {}, {}, 2, {10, 11}},
    {20s, {false}, {}, 3, {10, 11}},    // attempt fails
    {29s, {}, {}, 3, {10, 11}},
    {30s, {true}, {}, 4, {10, 11, 30}},
};
const std::vector<std::string> kPacingLog = {kInitFailed, kInitialized, kSendFailed, kInitFailed, kInitialized};

template <class Deliver>
void run_pacing(const std::shared_ptr<Script>& script, FakeClock& clock, Deliver deliver) {
  for (const auto& step : kPacing) {
    clock.at(step.at);
    script->init_results = step.init_results;
    script->send_results = step.send_results;
    deliver(snapshot_at(static_cast<std::uint64_t>(step.at.count() / 1000)));
    EXPECT_EQ(script->inits, step.inits) << step.at.count();
    EXPECT_EQ(script->sent, step.sent) << step.at.count();
  }
}

TEST(BackendRunnerTest, BlockingRunnerRetriesNoSoonerThanTenSecondsAndOnlyOnSnapshots) {
  velmard_test::LogCapture logs;
  auto script = std::make_shared<Script>();
  script->init_results = {false};
  FakeClock clock;
  SyncRunner<FakeSync> runner(FakeSync::Config{script}, clock.clock());
  EXPECT_FALSE(runner.backend_up());
  run_pacing(script, clock, [&](const AggregatedTimestamp& s) { runner.deliver(s); });
  EXPECT_TRUE(runner.backend_up());
  EXPECT_EQ(logs.messages(), kPacingLog);
}

TEST(BackendRunnerTest, AsyncRunnerFollowsTheSamePacing) {
  velmard_test::LogCapture logs;
  auto script = std::make_shared<Script>();
  script->init_results = {false};
  FakeClock clock;
  asio::io_context io;
  AsyncRunner<FakeAsync> runner(FakeAsync::Config{script}, clock.clock());
  run_on(io, runner.start());
  EXPECT_FALSE(runner.backend_up());
  run_pacing(script, clock, [&](const AggregatedTimestamp& s) { run_on(io, runner.deliver(s)); });
  EXPECT_TRUE(runner.backend_up());
  EXPECT_EQ(logs.messages(), kPacingLog);
}

TEST(BackendRunnerTest, SendFailureDropsTheInstance) {
  auto script = std::make_shared<Script>();
  FakeClock clock;
  SyncRunner<FakeSync> runner(FakeSync::Config{script}, clock.clock());
  EXPECT_EQ(script->alive, 1);
  script->send_results = {false};
  runner.deliver(snapshot_at(1));
  EXPECT_EQ(script->alive, 0);
  EXPECT_FALSE(runner.backend_up());
}

// ----- backend threads -----

TEST(BackendThreadTest, BlockingBackendInitialisesInTheCallerThenRunsOnItsOwnThread) {
  velmard_test::LogCapture logs;
  auto script = std::make_shared<Script>();
  auto channel = make_snapshot_channel();
  ASSERT_TRUE(spawn_sync_backend<FakeSync>(FakeSync::Config{script}, std::move(channel.receiver)));
  EXPECT_EQ(script->init_thread, std::this_thread::get_id());
  EXPECT_EQ(logs.messages(), std::vector<std::string>{kInitialized});
  for (std::uint64_t i = 1; i <= 5; ++i) ASSERT_EQ(channel.sender.try_send(snapshot_at(i)), SendStatus::Accepted);
  { SnapshotSender gone = std::move(channel.sender); }
  // The thread handles what was queued, then ends and drops its instance.
  ASSERT_TRUE(wait_until([&] { return script->live() == 0; }));
  EXPECT_EQ(script->sent, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(BackendThreadTest, AsyncBackendRunsOnAThreadNamedAfterIt) {
  auto script = std::make_shared<Script>();
  auto channel = make_snapshot_channel();
  ASSERT_TRUE(spawn_async_backend<FakeAsync>(FakeAsync::Config{script}, std::move(channel.receiver)));
  for (std::uint64_t i = 1; i <= 5; ++i) ASSERT_EQ(channel.sender.try_send(snapshot_at(i)), SendStatus::Accepted);
  ASSERT_TRUE(wait_until([&] { return script->sends() == 5; }));
  {
    std::lock_guard lock(script->mu);
    EXPECT_EQ(script->init_thread_name, "Fake");
    EXPECT_NE(script->init_thread, std::this_thread::get_id());
  }
  ASSERT_EQ(channel.sender.try_send(snapshot_at(6)), SendStatus::Accepted);
  { SnapshotSender gone = std::move(channel.sender); }
  ASSERT_TRUE(wait_until([&] { return script->live() == 0; }));
  EXPECT_EQ(script->sends(), 6);
}

TEST(BackendThreadTest, GraphiteEntryDeliversSnapshotsToItsServer) {
  asio::io_context server_io;
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  backends::GraphiteConfig graphite;
  graphite.address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto sender = spawn_backend_sender(BackendConfig{graphite});
  ASSERT_TRUE(sender);
  asio::ip::tcp::socket peer(server_io);
  acceptor.accept(peer);
  ASSERT_EQ(sender->try_send(snapshot_at(42)), SendStatus::Accepted);
  { SnapshotSender gone = std::move(*sender); }  // the thread ends and closes the connection
  std::string bytes;
  boost::system::error_code ec;
  asio::read(peer, asio::dynamic_buffer(bytes), ec);
  EXPECT_EQ(bytes, "m 42 42\n");
}

}  // namespace
}  // namespace velmard::aggregator::processing
