/*
 * Drives the backend runners, their backlog, the restart logic and the fan-out to several backends
 * with fake backends that answer as scripted. A test shares a Script with the instances made from
 * its config; the script hands out the outcomes of coming attempts and records what was tried,
 * sent and kept alive. The pacing and backlog tests call a runner directly on the test's thread
 * with a clock set by hand, so they need no waiting. The restart and thread tests start real
 * backend threads on a snapshot channel, poll the script until the expected state is reached, and
 * end the thread by letting go of the sender.
 */
#include <metrics_server/backends/runner.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>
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

// The same number is both the counter's value and the timestamp, so a recorded timestamp
// identifies the snapshot.
AggregatedTimestamp snapshot_at(std::uint64_t ts) {
  return AggregatedTimestamp{{{metrics::make_shared_name("m"), CounterValue{ts}}}, ts};
}

// What a fake backend was asked to do; shared by every instance made from one config.
struct Script {
  // Needed once the backend runs on its own thread. Tests that drive a runner directly stay on one
  // thread and read the fields without it.
  std::mutex mu;
  std::deque<bool> init_results;  // next attempts' outcomes; empty means success
  std::deque<bool> send_results;  // next sends' outcomes; empty means success
  int inits = 0;
  // Instances that still own the script; moved-from ones do not count.
  int alive = 0;
  std::vector<std::uint64_t> sent;
  bool refuse_for_good = false;   // failed sends say they are not worth retrying
  std::thread::id init_thread;
  std::string init_thread_name;

  // The caller must hold `mu`. Outcomes are used up from the front, and when none is left the
  // answer is success, so a script lists only what comes up to the last failure.
  bool next(std::deque<bool>& results) {
    if (results.empty()) return true;
    const bool ok = results.front();
    results.pop_front();
    return ok;
  }
  // Counts refused sends too, since deliver() records a snapshot before it looks up the outcome.
  int sends() {
    std::lock_guard lock(mu);
    return static_cast<int>(sent.size());
  }
  int live() {
    std::lock_guard lock(mu);
    return alive;
  }
};

// The nested cause makes the logged text carry a "Caused by" part. `retry` tells the runner
// whether sending the same snapshot again makes sense.
struct FakeError {
  std::string text;
  bool retry = true;
  metrics::Error to_error() const { return metrics::Error(text, metrics::Error("test cause")); }
  bool retryable() const { return retry; }
};

// The behaviour shared by the blocking and the asynchronous fake.
class FakeCore {
 public:
  struct Config {
    std::shared_ptr<Script> script;
    std::uint64_t backlog_bytes = 0;  // 0: no backlog
  };
  using Error = FakeError;
  static constexpr const char* kName = "Fake";

  explicit FakeCore(std::shared_ptr<Script> script) : script_(std::move(script)) {
    std::lock_guard lock(script_->mu);
    ++script_->alive;
  }
  // Moving hands over the pointer and leaves the other side null, so `alive` stays as it is: the
  // moved-from object's destructor finds nothing to drop.
  FakeCore(FakeCore&& other) noexcept : script_(std::move(other.script_)) {}
  FakeCore& operator=(FakeCore&& other) noexcept {
    // The instance being overwritten is taken off the count first, as its pointer is about to be
    // replaced.
    drop();
    script_ = std::move(other.script_);
    return *this;
  }
  ~FakeCore() { drop(); }

  // Static because a refused attempt must not create an instance: it raises `inits` but leaves
  // `alive` alone. The calling thread is noted so that tests can tell where init ran.
  static metrics::Result<void, Error> attempt(Script& script) {
    std::lock_guard lock(script.mu);
    ++script.inits;
    script.init_thread = std::this_thread::get_id();
    // Linux thread names have at most 15 characters and the closing NUL.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    script.init_thread_name = name;
    if (!script.next(script.init_results)) return metrics::Err(FakeError{"init refused"});
    return {};
  }
  metrics::Result<void, Error> deliver(const AggregatedTimestamp& snapshot) {
    std::lock_guard lock(script_->mu);
    // Recorded before the outcome is known, so a refused snapshot appears in `sent`, and a second
    // time if it is sent again.
    script_->sent.push_back(snapshot.timestamp);
    if (!script_->next(script_->send_results)) return metrics::Err(FakeError{"send refused", !script_->refuse_for_good});
    return {};
  }

 private:
  void drop() noexcept {
    // Null after a move; the live count has then passed to the other instance.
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
    // The error is passed on before an instance is built. FakeAsync follows the same steps as a
    // coroutine.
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

// Checks the fakes against the concepts right here, so a change in what a backend must offer fails
// at this line.
static_assert(backends::SyncBackend<FakeSync>);
static_assert(backends::AsyncBackend<FakeAsync>);

// The runner's monotonic clock, set by hand in milliseconds after a fixed start.
struct FakeClock {
  // Starts at one hour rather than zero. The wall time is fixed and at() leaves it alone.
  std::shared_ptr<metrics::ManualClock> manual =
      std::make_shared<metrics::ManualClock>(metrics::Clock::WallTime{}, metrics::Clock::MonotonicTime{std::chrono::hours(1)});
  metrics::ClockPtr clock() const { return manual; }
  // Sets the time counted from the start and does not advance it, so calls do not add up.
  void at(std::chrono::milliseconds since_start) {
    manual->set_monotonic(metrics::Clock::MonotonicTime{std::chrono::hours(1)} + since_start);
  }
};

// `messages` less those that start with `prefix`.
std::vector<std::string> without(std::vector<std::string> messages, const std::string& prefix) {
  std::erase_if(messages, [&](const std::string& m) { return m.starts_with(prefix); });
  return messages;
}

// Runs the task to its end on the calling thread. An exception leaves the completion handler,
// passes through io.run() and reaches the test.
void run_on(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // A context whose run() returned for lack of work is stopped; without the restart, later calls
  // would return at once and leave the task undone.
  io.restart();
  io.run();
}

// ----- retry pacing -----

struct Step {
  std::chrono::milliseconds at;  // since the first attempt
  std::deque<bool> init_results;
  std::deque<bool> send_results;
  // A running total, not the attempts of this step, so an attempt made too early shows at the step
  // where it happens.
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
// The lines in order: the refused first attempt, success at 10 s, the failed send at 11 s, the
// refused attempt at 20 s and the success at 30 s. Steps that merely drop a snapshot add nothing
// to this list.
const std::vector<std::string> kPacingLog = {kInitFailed, kInitialized, kSendFailed, kInitFailed, kInitialized};

// Shared by both runners; `deliver` must return only when the snapshot has been dealt with,
// because the script is checked right after it.
template <class Deliver>
void run_pacing(const std::shared_ptr<Script>& script, FakeClock& clock, Deliver deliver) {
  for (const auto& step : kPacing) {
    clock.at(step.at);
    // Replaces the outcomes left from the step before, so an unused one cannot leak into a later
    // step.
    script->init_results = step.init_results;
    script->send_results = step.send_results;
    // Timestamps are whole seconds cut down from the step's time, so 9999 ms becomes 9.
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
  BackendStats stats;
  // The constructor makes the first attempt, at time 0, and the script refuses it. The ten seconds
  // count from there.
  SyncRunner<FakeSync> runner(FakeSync::Config{script}, clock.clock(), stats);
  EXPECT_FALSE(runner.backend_up());
  run_pacing(script, clock, [&](const AggregatedTimestamp& s) { runner.deliver(s); });
  EXPECT_TRUE(runner.backend_up());
  // Messages about lost snapshots are set aside, so the list holds only the changes of the
  // backend's state.
  EXPECT_EQ(without(logs.messages(), "Backend Fake lost"), kPacingLog);
  // Lost while down are the steps at 1 s, 9.999 s, 15 s, 19.5 s, 20 s and 29 s. The seventh is the
  // send at 11 s, which failed.
  EXPECT_EQ(stats.discarded.load(), 7u) << "six snapshots came while it was down, one failed";
}

TEST(BackendRunnerTest, AsyncRunnerFollowsTheSamePacing) {
  velmard_test::LogCapture logs;
  auto script = std::make_shared<Script>();
  script->init_results = {false};
  FakeClock clock;
  asio::io_context io;
  BackendStats stats;
  AsyncRunner<FakeAsync> runner(FakeAsync::Config{script}, clock.clock(), stats);
  // The first attempt is made here and not in the constructor, since init is a coroutine that has
  // to be awaited.
  run_on(io, runner.start());
  EXPECT_FALSE(runner.backend_up());
  run_pacing(script, clock, [&](const AggregatedTimestamp& s) { run_on(io, runner.deliver(s)); });
  EXPECT_TRUE(runner.backend_up());
  EXPECT_EQ(without(logs.messages(), "Backend Fake lost"), kPacingLog);
  EXPECT_EQ(stats.discarded.load(), 7u);
}

TEST(BackendRunnerTest, SendFailureDropsTheInstance) {
  auto script = std::make_shared<Script>();
  FakeClock clock;
  BackendStats stats;
  SyncRunner<FakeSync> runner(FakeSync::Config{script}, clock.clock(), stats);
  EXPECT_EQ(script->alive, 1);
  script->send_results = {false};
  runner.deliver(snapshot_at(1));
  // A failed send destroys the instance at once, not when its successor is made.
  EXPECT_EQ(script->alive, 0);
  EXPECT_FALSE(runner.backend_up());
  EXPECT_EQ(stats.discarded.load(), 1u) << "without a backlog the snapshot is lost, and counted";
}

// ----- backlog of a push backend -----

// A push backend down from the start: what arrives is kept (the oldest going beyond the
// bound), then delivered in order once an attempt succeeds.
TEST(BackendBacklogTest, KeptWhileDownDeliveredInOrderOnceBackOldestDroppedBeyondTheBound) {
  // The snapshots used here differ only in their numbers, so the size of one serves as the unit
  // and the bound holds exactly four.
  const std::uint64_t one = estimated_bytes(snapshot_at(0));
  auto script = std::make_shared<Script>();
  // The first refusal is for the attempt in the constructor, the second for the one at 10 s.
  script->init_results = {false, false};
  FakeClock clock;
  BackendStats stats;
  Backlog backlog(one * 4, stats, "Fake");
  SyncRunner<FakeSync> runner(FakeSync::Config{script, one * 4}, clock.clock(), stats, &backlog);
  for (std::uint64_t s = 1; s <= 10; ++s) {  // one attempt at 10 s, refused
    clock.at(std::chrono::seconds(s));
    runner.deliver(snapshot_at(s));
  }
  EXPECT_TRUE(script->sent.empty());
  EXPECT_EQ(backlog.size(), 4u);
  // Of the snapshots 1 to 10 the last four stay, so 1 to 6 were pushed out.
  EXPECT_EQ(stats.backlog_dropped.load(), 6u);
  clock.at(20s);
  runner.deliver(snapshot_at(20));  // the attempt succeeds
  // Snapshot 20 joins the backlog before delivery starts and pushes out 7, so 8, 9, 10 and 20 are
  // sent, oldest first.
  EXPECT_EQ(script->sent, (std::vector<std::uint64_t>{8, 9, 10, 20}));
  EXPECT_TRUE(backlog.empty());
  EXPECT_EQ(stats.discarded.load(), 0u);
}

// In both rounds snapshot 2 fails and 5 arrives while the backend is down. If the failure is worth
// a retry, 2 stays at the head of the backlog and goes out again before 5 and 10. If not, it is
// counted as discarded and not sent a second time.
TEST(BackendBacklogTest, AFailedSendKeepsItsSnapshotUnlessThePeerRefusedItForGood) {
  for (const bool for_good : {false, true}) {
    SCOPED_TRACE(for_good);
    auto script = std::make_shared<Script>();
    FakeClock clock;
    BackendStats stats;
    Backlog backlog(UINT64_MAX, stats, "Fake");
    SyncRunner<FakeSync> runner(FakeSync::Config{script, UINT64_MAX}, clock.clock(), stats, &backlog);
    script->send_results = {true, false};
    script->refuse_for_good = for_good;
    runner.deliver(snapshot_at(1));
    runner.deliver(snapshot_at(2));  // fails: the instance goes
    clock.at(5s);
    runner.deliver(snapshot_at(5));  // down, too early to try again: kept
    clock.at(10s);
    // Ten seconds after the first attempt a new one is due. It succeeds, and the backlog goes out
    // ahead of this snapshot.
    runner.deliver(snapshot_at(10));
    const std::vector<std::uint64_t> resent = for_good ? std::vector<std::uint64_t>{1, 2, 5, 10}
                                                       : std::vector<std::uint64_t>{1, 2, 2, 5, 10};
    EXPECT_EQ(script->sent, resent);
    EXPECT_EQ(stats.discarded.load(), for_good ? 1u : 0u);
    EXPECT_EQ(stats.backlog_dropped.load(), 0u);
  }
}

TEST(BackendBacklogTest, WhatIsLeftAtTheEndIsCountedAndLogged) {
  velmard_test::LogCapture logs;
  BackendStats stats;
  Backlog backlog(UINT64_MAX, stats, "Fake");
  backlog.push(snapshot_at(7));
  backlog.push(snapshot_at(8));
  // Counts the leftovers as dropped and names the first and last timestamp in the log, so the gap
  // at the receiver can be found.
  backlog.abandon();
  EXPECT_EQ(stats.backlog_dropped.load(), 2u);
  EXPECT_TRUE(logs.contains("Backend Fake stops with 2 undelivered snapshot(s) (timestamps 7 to 8)"));
}

// ----- restarts after an unexpected failure -----

// Makes the given delivery attempts of the backend named Fake throw.
struct FaultPlan {
  // The state is static because the hook is a plain function pointer and cannot carry any of its
  // own.
  static inline std::mutex mu;
  static inline std::vector<int> failing;  // guarded by mu
  static inline int attempts = 0;          // guarded by mu
  static void hook(const char* name) {
    // The hook is global and called with a backend's name, so others are left alone.
    if (std::string(name) != "Fake") return;
    std::lock_guard lock(mu);
    // Counts on across restarts: attempt 3 is the first one made by the second instance.
    ++attempts;
    if (std::find(failing.begin(), failing.end(), attempts) != failing.end()) throw std::runtime_error("boom");
  }
  explicit FaultPlan(std::vector<int> at) {
    std::lock_guard lock(mu);
    failing = std::move(at);
    // The plan is set and the count cleared before the hook is installed, so the first delivery
    // already sees the new plan.
    attempts = 0;
    backend_fault_hook = &hook;
  }
  ~FaultPlan() { backend_fault_hook = nullptr; }
};

// Attempt 1 delivers snapshot 1. Without a backlog attempts 2 and 3 lose snapshots 2 and 3, and 4
// and 5 go through. With one, both failing attempts concern snapshot 2, which is kept and
// delivered by attempt 4. The hook throws before the fake's send, so a failed attempt leaves no
// entry in `sent`.
template <class Spawn>
void check_restarts(Spawn spawn, std::uint64_t backlog_bytes) {
  velmard_test::LogCapture logs;
  // Declared before the script and the channel and thus destroyed after them, so the hook stays in
  // place until the channel is gone.
  FaultPlan faults({2, 3});  // the 2nd fails, then the 3rd (the first attempt after the restart)
  auto script = std::make_shared<Script>();
  auto channel = make_snapshot_channel(ChannelLimits{}, "Fake");
  ASSERT_TRUE(spawn(FakeCore::Config{script, backlog_bytes}, std::move(channel.receiver), RestartPacing{20ms, 1s}));
  for (std::uint64_t i = 1; i <= 5; ++i) channel.sender.try_send(snapshot_at(i));
  // With a backlog the snapshot in flight is kept and goes out after the restart; without,
  // it is lost and counted.
  const auto expected = backlog_bytes != 0 ? std::vector<std::uint64_t>{1, 2, 3, 4, 5}
                                           : std::vector<std::uint64_t>{1, 4, 5};
  BackendStats& stats = channel.sender.stats();
  ASSERT_TRUE(wait_until([&] { return stats.failures.load() == 2 && script->sends() == static_cast<int>(expected.size()); }));
  EXPECT_EQ(stats.discarded.load(), backlog_bytes != 0 ? 0u : 2u);
  // A second handle on the channel, needed to wait for the backend's end after the original sender
  // is gone. The script is compared only after that wait.
  SnapshotSender last = channel.sender;
  { SnapshotSender gone = std::move(channel.sender); }
  EXPECT_TRUE(last.close_and_wait(std::chrono::steady_clock::now() + 30s));  // the channel's state goes with it
  EXPECT_EQ(script->live(), 0);
  EXPECT_EQ(script->inits, 3) << "a fresh instance after each failure";
  EXPECT_EQ(script->sent, expected);
  // The first wait is the 20 ms of the pacing, the second twice that. The upper limit of 1 s is
  // not reached.
  EXPECT_EQ(logs.count("Backend Fake stopped by an unexpected failure: boom; it starts again in 20ms"), 1u);
  EXPECT_EQ(logs.count("Backend Fake stopped by an unexpected failure: boom; it starts again in 40ms"), 1u)
      << "the back-off doubles while no delivery goes through";
}

TEST(BackendRestartTest, BlockingBackendThatThrowsIsLoggedCountedAndStartedAgainAfterABackOff) {
  // Zero means no backlog; the other value is 1 MiB, ample for five small snapshots.
  for (const std::uint64_t backlog : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
    SCOPED_TRACE(backlog);
    check_restarts([](FakeCore::Config c, SnapshotReceiver rx, RestartPacing pacing) {
      return spawn_sync_backend<FakeSync>(FakeSync::Config{c.script, c.backlog_bytes}, std::move(rx),
                                          metrics::system_clock(), pacing);
    }, backlog);
  }
}

TEST(BackendRestartTest, AsyncBackendThatThrowsIsLoggedCountedAndStartedAgainAfterABackOff) {
  for (const std::uint64_t backlog : {std::uint64_t{0}, std::uint64_t{1} << 20}) {
    SCOPED_TRACE(backlog);
    check_restarts([](FakeCore::Config c, SnapshotReceiver rx, RestartPacing pacing) {
      return spawn_async_backend<FakeAsync>(FakeAsync::Config{c.script, c.backlog_bytes}, std::move(rx),
                                            metrics::system_clock(), pacing);
    }, backlog);
  }
}

// ----- delivery to every backend -----

std::map<std::string, std::uint64_t> counters_of(const AggregatedTimestamp& s) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& m : s.data) {
    // Metrics of other kinds are passed over.
    if (const auto* c = std::get_if<CounterValue>(&m.kind)) out[std::string(*m.metric_name)] = c->value;
  }
  return out;
}

// A never reads, B has lost its receiver and C works, and the faults of the first two must not
// keep a snapshot from C, which comes last in the list.
TEST(DeliverToAllTest, EveryBackendGetsEverySnapshotWhateverHappensToTheOthers) {
  velmard_test::LogCapture logs;
  // Room for one snapshot and no byte limit: from the second delivery on, each pushes out the one
  // before.
  auto a = make_snapshot_channel(ChannelLimits{1, UINT64_MAX}, "A", "a");  // A takes nothing: full
  auto b = make_snapshot_channel(ChannelLimits{}, "B", "b");
  auto c = make_snapshot_channel(ChannelLimits{}, "C", "c");
  std::vector<SnapshotSender> senders{a.sender, b.sender, c.sender};
  // B's thread is gone; a restart gives the channel a new receiver, kept here.
  std::vector<SnapshotReceiver> restarted;
  senders[1].restart = std::make_shared<SnapshotSender::Restart>();
  // Stands in for starting a thread: it only keeps the new receiver, so the test can read what the
  // channel passes on.
  senders[1].restart->spawn = [&](SnapshotReceiver rx) -> metrics::Result<void, metrics::Error> {
    restarted.push_back(std::move(rx));
    return {};
  };
  { SnapshotReceiver gone = std::move(b.receiver); }

  deliver_to_all(AggregatedTimestamp{{}, 1}, senders);
  ASSERT_EQ(restarted.size(), 1u) << "started again at once";
  EXPECT_TRUE(logs.contains("Backend B has no thread any more; starting it again"));
  deliver_to_all(AggregatedTimestamp{{}, 2}, senders);
  deliver_to_all(AggregatedTimestamp{{}, 3}, senders);
  for (std::uint64_t ts = 1; ts <= 3; ++ts) {
    const auto at_c = c.receiver.receive();
    ASSERT_EQ(at_c->timestamp, ts) << "those after a gone backend still get every snapshot";
    const auto at_b = restarted[0].receive();
    ASSERT_EQ(at_b->timestamp, ts) << "the restarted backend gets what waited";
    // The losses since the previous snapshot travel with the next one, to every backend.
    const std::map<std::string, std::uint64_t> losses[] = {
        {}, {{"_velmard.backend.b.failures", 1}}, {{"_velmard.backend.a.queue_dropped", 1}}};
    // B's missing receiver is found while snapshot 1 is handed out, so the failure is reported in
    // 2. Snapshot 2 pushes 1 out of A's queue, which is reported in 3. The loss caused by 3 would
    // appear only in a fourth.
    EXPECT_EQ(counters_of(*at_c), losses[ts - 1]) << ts;
    EXPECT_EQ(counters_of(*at_b), losses[ts - 1]) << ts;
  }
  EXPECT_EQ(a.receiver.receive()->timestamp, 3u) << "a full queue keeps the newest";
}

// Numbers count entries of the same kind, not positions in the list: the first has no suffix, the
// second gets `_2`, and entries of other kinds in between do not matter.
TEST(DeliverToAllTest, LabelsNameTheKindAndNumberLaterEntriesOfTheSameKind) {
  backends::GraphiteConfig graphite;
  backends::CsvConfig csv;
  backends::VectorDevConfig vector;
  EXPECT_EQ(backend_labels({graphite, csv, graphite, vector, graphite}),
            (std::vector<std::string>{"graphite", "csv", "graphite_2", "vector_dev", "graphite_3"}));
}

// ----- backend threads -----

TEST(BackendThreadTest, BlockingBackendInitialisesInTheCallerThenRunsOnItsOwnThread) {
  velmard_test::LogCapture logs;
  auto script = std::make_shared<Script>();
  auto channel = make_snapshot_channel();
  ASSERT_TRUE(spawn_sync_backend<FakeSync>(FakeSync::Config{script}, std::move(channel.receiver)));
  EXPECT_EQ(script->init_thread, std::this_thread::get_id());
  // Needs no waiting, because the first attempt was made and logged before the spawn call
  // returned.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{kInitialized});
  for (std::uint64_t i = 1; i <= 5; ++i) ASSERT_EQ(channel.sender.try_send(snapshot_at(i)), SendStatus::Accepted);
  { SnapshotSender gone = std::move(channel.sender); }
  // The thread handles what was queued, then ends and drops its instance.
  ASSERT_TRUE(wait_until([&] { return script->live() == 0; }));
  // Read without the lock. The wait above saw the instance go under the same mutex, so the sends
  // before it are visible here.
  EXPECT_EQ(script->sent, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST(BackendThreadTest, AsyncBackendRunsOnAThreadNamedAfterIt) {
  auto script = std::make_shared<Script>();
  auto channel = make_snapshot_channel();
  ASSERT_TRUE(spawn_async_backend<FakeAsync>(FakeAsync::Config{script}, std::move(channel.receiver)));
  for (std::uint64_t i = 1; i <= 5; ++i) ASSERT_EQ(channel.sender.try_send(snapshot_at(i)), SendStatus::Accepted);
  // Init runs on the new thread, so its name and id can be checked only once the backend has shown
  // that it is working.
  ASSERT_TRUE(wait_until([&] { return script->sends() == 5; }));
  {
    // The backend's thread is still running here, so the lock is needed for these reads.
    std::lock_guard lock(script->mu);
    EXPECT_EQ(script->init_thread_name, "Fake");
    EXPECT_NE(script->init_thread, std::this_thread::get_id());
  }
  ASSERT_EQ(channel.sender.try_send(snapshot_at(6)), SendStatus::Accepted);
  { SnapshotSender gone = std::move(channel.sender); }
  ASSERT_TRUE(wait_until([&] { return script->live() == 0; }));
  EXPECT_EQ(script->sends(), 6);
}

// Goes through the real Graphite backend and a TCP connection instead of a fake.
TEST(BackendThreadTest, GraphiteEntryDeliversSnapshotsToItsServer) {
  asio::io_context server_io;
  asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  backends::GraphiteConfig graphite;
  graphite.address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  auto sender = spawn_backend_sender(BackendConfig{graphite});
  ASSERT_TRUE(sender);
  asio::ip::tcp::socket peer(server_io);
  // Blocks until the backend has connected. The acceptor has been listening since its
  // construction, so a connection made before this call waits in the queue.
  acceptor.accept(peer);
  ASSERT_EQ(sender->try_send(snapshot_at(42)), SendStatus::Accepted);
  { SnapshotSender gone = std::move(*sender); }  // the thread ends and closes the connection
  std::string bytes;
  boost::system::error_code ec;
  // Reads until the peer closes, which is why the sender has to be gone first. The end of the
  // stream is reported through `ec`, so it does not throw.
  asio::read(peer, asio::dynamic_buffer(bytes), ec);
  // The line holds name, value and timestamp; both numbers are 42 because snapshot_at uses its
  // argument twice.
  EXPECT_EQ(bytes, "m 42 42\n");
}

}  // namespace
}  // namespace velmard::aggregator::processing
