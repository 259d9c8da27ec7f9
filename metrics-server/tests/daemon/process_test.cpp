/*
 * Tests how the daemon starts its roles, reports readiness and waits for its threads. A real
 * datagram socket takes the place of the service manager, and doubles take the place of the
 * collector and the aggregator. The doubles write their calls and thread ends to a shared event
 * list, and Fixture ties list, socket, flag and thread count together. NOTIFY_SOCKET belongs to
 * the whole process, so two socket objects must not live at the same time. Other tests cover the
 * address comparison and the local hand-over, and the last one drives main_impl with a config file
 * and real signals.
 */
#include <metrics_server/daemon/process.h>
#include <metrics_server/daemon/readiness.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"

namespace velmard {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// mkdtemp replaces the X's in place, so the name has to be a writable array. Removing the
// directory is left to the caller.
std::string temp_dir() {
  char dir[] = "/tmp/velmard-run-XXXXXX";
  if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
  return dir;
}

// A datagram socket standing in for the service manager; NOTIFY_SOCKET points at it while
// the object lives.
class NotifySocket {
 public:
  // An abstract socket has no file, so dir_ stays empty; the destructor takes that as the sign
  // that there is nothing to remove.
  explicit NotifySocket(bool abstract = false) : dir_(abstract ? "" : temp_dir()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The leading '@' is how NOTIFY_SOCKET spells an abstract name. Such names share one namespace
    // across processes, so the process id keeps parallel runs apart.
    name_ = abstract ? "@velmard-run-test-" + std::to_string(::getpid()) : dir_ + "/notify";
    std::memcpy(address.sun_path, name_.data(), name_.size());
    // The kernel marks an abstract name by a zero first byte. Only the address changes: name_
    // keeps its '@' for the environment variable.
    if (abstract) address.sun_path[0] = '\0';
    // In an abstract name every byte within the length counts, trailing zeros included. Binding
    // with the size of the whole struct would create a different name from the one a sender
    // derives from the variable.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) throw std::runtime_error("bind");
    ::setenv("NOTIFY_SOCKET", name_.c_str(), 1);
  }
  // A copy would close the same descriptor and remove the same files a second time.
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  ~NotifySocket() {
    ::close(fd_);
    ::unsetenv("NOTIFY_SOCKET");
    // The socket file goes first, because rmdir works only on an empty directory.
    if (!dir_.empty()) {
      ::unlink(name_.c_str());
      ::rmdir(dir_.c_str());
    }
  }

  // A datagram waiting right now, without taking it.
  bool pending() const {
    char byte;
    // MSG_PEEK leaves the datagram queued for a later receive(), and MSG_DONTWAIT turns an empty
    // queue into -1 instead of a wait.
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
  }
  // The next datagram, waiting up to 30 s; empty when none came.
  std::string receive() const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return "";
    // The expected message has 8 bytes. A datagram longer than 64 would be cut, but would still
    // differ from it in a comparison.
    char buffer[64];
    const auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string dir_;
  std::string name_;
  int fd_ = -1;
};

bool notify_variable_set() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

TEST(SystemdReadyTest, SendsReadyOnceAndRemovesTheVariable) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    velmard_test::LogCapture log;
    NotifySocket manager(abstract);
    SystemdReady token;
    std::move(token).ready();
    EXPECT_EQ(manager.receive(), "READY=1\n");
    EXPECT_FALSE(notify_variable_set());
    EXPECT_TRUE(log.messages().empty());
    SystemdReady second;  // the variable is gone: nothing more is sent
    std::move(second).ready();
    // A local datagram is in the receiver's queue once the send has returned, so this check needs
    // no waiting time.
    EXPECT_FALSE(manager.pending());
  }
}

TEST(SystemdReadyTest, OnlyTheLastHolderNotifies) {
  NotifySocket manager;
  SystemdReady token;
  // The copy shares the holder count: two holders now, one after the copy's ready(), and the
  // datagram goes out when the last one calls it.
  SystemdReady copy = token;
  EXPECT_EQ(token.holders(), 2u);
  std::move(copy).ready();
  EXPECT_FALSE(manager.pending());
  EXPECT_EQ(token.holders(), 1u);
  std::move(token).ready();
  EXPECT_EQ(manager.receive(), "READY=1\n");
}

TEST(SystemdReadyTest, FailuresAreLoggedAndSurvived) {
  const auto dir = temp_dir();
  const std::string closed = dir + "/closed";
  {  // a socket file whose socket is gone
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, closed.data(), closed.size());
    // For a path the name ends at the first zero byte, so the full struct size does no harm here,
    // unlike with an abstract name.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  // Three ways to fail: a socket file nobody listens on, a path that does not exist, and a path of
  // 201 characters, more than the 108 bytes sun_path has on Linux.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {closed, "systemd ready notify error: ECONNREFUSED: Connection refused"},
      {dir + "/nobody", "systemd ready notify error: ENOENT: No such file or directory"},
      {"/" + std::string(200, 'x'), "systemd ready notify error: ENAMETOOLONG: File name too long"},
  };
  for (const auto& [target, message] : cases) {
    velmard_test::LogCapture log;
    ::setenv("NOTIFY_SOCKET", target.c_str(), 1);
    std::move(SystemdReady()).ready();
    EXPECT_THAT(log.messages(), ElementsAre(message));
    // The variable is removed even after a failed send; the block after the loop relies on this to
    // start without one.
    EXPECT_FALSE(notify_variable_set());
  }
  {
    velmard_test::LogCapture log;
    std::move(SystemdReady()).ready();  // no variable: nothing to do, nothing logged
    EXPECT_TRUE(log.messages().empty());
  }
  ::unlink(closed.c_str());
  ::rmdir(dir.c_str());
}

// Events of the role doubles, in order, from any thread.
class Events {
 public:
  void add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Returns a copy, so that callers can go through the events without the lock while threads keep
  // adding.
  std::vector<std::string> get() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool has(const std::string& event) const {
    // get() takes the lock itself. Locking here as well would deadlock, since std::mutex is not
    // recursive.
    const auto all = get();
    return std::find(all.begin(), all.end(), event) != all.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// How a role thread of a double ends.
enum class Body { Return, Throw, WaitForFlag };

// What the doubles should do. By default both roles start, their threads return at once and there
// is no saver; a failure text makes that role's start fail before it spawns a thread.
struct Doubles {
  Body worker = Body::Return;
  std::optional<Body> saver;
  Body aggregation = Body::Return;
  std::optional<std::string> collector_fails;
  std::optional<std::string> aggregator_fails;
};

// Counts the double's threads that have not fully ended. The count drops in a thread_local
// destructor, which runs after the thread's own panic report, so once it reads 0 no thread of
// a test touches the logger any more (run leaves some handles unjoined on purpose).
struct ThreadExit {
  // Every thread holds a share of the counter, so it stays valid even if the fixture is destroyed
  // after its wait has timed out.
  std::shared_ptr<std::atomic<int>> live;
  ~ThreadExit() { live->fetch_sub(1); }
};

metrics::JoinHandle spawn(Body body, const TerminationFlag& flag, const std::shared_ptr<Events>& events,
                          const std::string& name, const std::shared_ptr<std::atomic<int>>& live) {
  // Raised before the thread exists; if the thread did this itself, the fixture could read 0 and
  // go away before the thread had begun.
  live->fetch_add(1);
  // [=] copies the values behind the reference parameters, so the thread does not depend on the
  // caller's variables.
  return metrics::spawn_thread(name, [=] {
           // Built when the thread passes this line and destroyed at thread exit, not at the end
           // of the lambda as a plain local would be.
           thread_local ThreadExit on_exit{live};
           while (body == Body::WaitForFlag && !flag->load()) std::this_thread::sleep_for(1ms);
           // Recorded before a possible throw, so "ended" means that the body is done, whichever
           // way it leaves, and not that the thread is gone.
           events->add(name + " ended");
           if (body == Body::Throw) throw std::runtime_error("boom");
         })
      .value();
}

// Role tasks that record their calls, and whether readiness had already been reported then.
struct Fixture {
  std::shared_ptr<Events> events = std::make_shared<Events>();
  // The int supplies an owner and a distinct address; the aliasing constructor below presents both
  // under the Aggregator type.
  std::shared_ptr<int> aggregator_storage = std::make_shared<int>(0);
  // Never dereferenced: only its identity is checked.
  std::shared_ptr<aggregator::Aggregator> aggregator{aggregator_storage,
                                                     reinterpret_cast<aggregator::Aggregator*>(aggregator_storage.get())};
  NotifySocket manager;
  TerminationFlag flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);

  // Runs while the members still exist, so threads that are winding down find them intact. A
  // timeout is reported with ADD_FAILURE because the fatal ASSERT macros cannot be used in a
  // destructor.
  ~Fixture() {
    if (!velmard_test::wait_until([&] { return live->load() == 0; })) ADD_FAILURE() << "role threads still running";
  }

  // The callables keep a pointer to this fixture, which therefore has to outlive them. The Doubles
  // are copied, so a temporary may be passed.
  RoleTasks tasks(const Doubles& d) {
    RoleTasks t;
    t.make_aggregator = [this](const aggregator::Config&) {
      events->add("make aggregator");
      return aggregator;
    };
    t.collector = [this, d](collector::Config, std::shared_ptr<aggregator::Aggregator> shared,
                            TerminationFlag f) -> metrics::Result<CollectorThreads, metrics::Error> {
      // Records which aggregator came in: none, the one from make_aggregator, or a different one.
      // The suffix appears when readiness has already reached the socket, so an expected
      // "collector shared" also proves that the collector was started before readiness.
      events->add(std::string("collector ") + (shared == nullptr ? "alone" : shared == aggregator ? "shared" : "other") +
                  (manager.pending() ? " after ready" : ""));
      // The call is already recorded at this point, but no thread has been spawned, so the fixture
      // has nothing to wait for from this role.
      if (d.collector_fails) return metrics::Err(metrics::Error(*d.collector_fails));
      CollectorThreads threads{spawn(d.worker, f, events, "worker", live), std::nullopt};
      if (d.saver) threads.cache_saver = spawn(*d.saver, f, events, "saver", live);
      return threads;
    };
    t.aggregator = [this, d](std::shared_ptr<aggregator::Aggregator> shared, aggregator::Config,
                             TerminationFlag f) -> metrics::Result<metrics::JoinHandle, metrics::Error> {
      // There is no separate word for a null pointer here; it would show as "other" and fail the
      // comparison.
      events->add(std::string("aggregator ") + (shared == aggregator ? "shared" : "other") +
                  (manager.pending() ? " after ready" : ""));
      if (d.aggregator_fails) return metrics::Err(metrics::Error(*d.aggregator_fails));
      return spawn(d.aggregation, f, events, "aggregation", live);
    };
    return t;
  }

  // The calls only, without the thread ends.
  std::vector<std::string> calls() const {
    // Thread ends fall between the calls in no fixed order, so leaving them out makes the list
    // comparable.
    std::vector<std::string> out;
    for (auto& e : events->get()) {
      if (!e.ends_with(" ended")) out.push_back(e);
    }
    return out;
  }
};

// Default-built role settings are enough, because the doubles do not look at their values, just at
// whether run calls them.
Config config_with(bool collection, bool aggregation) {
  Config config;
  if (collection) config.collection = collector::Config{};
  if (aggregation) config.aggregation = aggregator::Config{};
  return config;
}

std::string outcome(const metrics::Result<void, metrics::Error>& result) {
  return result ? "ok" : result.error().chain();
}

TEST(RunTest, RoleTable) {
  struct Case {
    bool collection, aggregation, only_collector, only_aggregator;
    std::string result;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> both = {"make aggregator", "collector shared", "aggregator shared"};
  // Without the aggregator role no aggregator is made and the collector receives a null pointer,
  // even when aggregation is configured but switched off by the flag.
  const std::vector<std::string> collector = {"collector alone"};
  const std::vector<std::string> aggregator = {"make aggregator", "aggregator shared"};
  const std::string none = "No collection or aggregation is configured";
  const std::string flags = "\"only collector\" and \"only aggregator\" flags can not be activated simultaneously";
  const std::string no_collection = "Metrics collection requested, but no configuration provided";
  const std::string no_aggregation = "Metrics aggregation requested, but no configuration provided";
  // The rows fix the order of the checks: with no role configured, that error wins even over two
  // clashing flags. Without flags an unconfigured role is simply not started, but a flag asking
  // for it turns its absence into an error.
  const std::vector<Case> cases = {
      {false, false, false, false, none, {}},       {false, false, true, false, none, {}},
      {false, false, false, true, none, {}},        {false, false, true, true, none, {}},
      {true, true, true, true, flags, {}},          {true, false, true, true, flags, {}},
      {true, true, true, false, "ok", collector},   {true, false, true, false, "ok", collector},
      {false, true, true, false, no_collection, {}}, {true, false, false, true, no_aggregation, {}},
      {true, false, false, false, "ok", collector}, {true, true, false, true, "ok", aggregator},
      {false, true, false, true, "ok", aggregator}, {false, true, false, false, "ok", aggregator},
      {true, true, false, false, "ok", both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "collection " << c.collection << " aggregation " << c.aggregation
                                      << " only-collector " << c.only_collector << " only-aggregator "
                                      << c.only_aggregator);
    // Every row needs a new fixture, since a successful run uses up NOTIFY_SOCKET and the event
    // list must start empty.
    Fixture f;
    Options options;
    options.only_collector = c.only_collector;
    options.only_aggregator = c.only_aggregator;
    // The flag stays false throughout; run can still return, because the default role threads end
    // by themselves.
    const auto result = run(options, config_with(c.collection, c.aggregation), f.flag, f.tasks({}));
    EXPECT_EQ(outcome(result), c.result);
    EXPECT_EQ(f.calls(), c.calls);
    // Readiness comes after every role has started, and only when they did.
    EXPECT_EQ(f.manager.pending(), result.has_value());
    // Reading after a failed run would wait the full 30 s for a datagram that is not expected.
    if (result) {
      EXPECT_EQ(f.manager.receive(), "READY=1\n");
    }
  }
}

TEST(RunTest, StartFailuresCarryTheirContextAndSkipReadiness) {
  struct Case {
    bool collection, aggregation;
    Doubles doubles;
    std::string result;
  };
  Doubles collector_fails;
  collector_fails.collector_fails = "cannot resolve aggregator";
  Doubles aggregator_fails;
  aggregator_fails.aggregator_fails = "send_interval too short";
  // With both roles the collector starts first, so in the third row its worker has been spawned by
  // the time the aggregation fails. The fixture's destructor waits for that thread.
  const std::vector<Case> cases = {
      {true, true, collector_fails, "Collector task\nCaused by:\n  -> cannot resolve aggregator"},
      {true, false, collector_fails, "Collector task\nCaused by:\n  -> cannot resolve aggregator"},
      {true, true, aggregator_fails, "Aggregation task\nCaused by:\n  -> send_interval too short"},
      {false, true, aggregator_fails, "Aggregation task\nCaused by:\n  -> send_interval too short"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(outcome(run(Options{}, config_with(c.collection, c.aggregation), f.flag, f.tasks(c.doubles))),
              c.result);
    EXPECT_FALSE(f.manager.pending());
  }
}

TEST(RunTest, AbnormalThreadEndsAreReportedAtTheirJoin) {
  struct Case {
    const char* name;
    bool collection, aggregation;
    Doubles doubles;
    std::string result;
  };
  auto with = [](auto change) {
    Doubles d;
    // Each row begins with a saver that ends normally, so it has to state only what differs; "no
    // saver" takes it away again.
    d.saver = Body::Return;
    change(d);
    return d;
  };
  // In the last row all three threads throw, and the expected text is the worker's, which shows
  // that its join is the first to be checked.
  const std::vector<Case> cases = {
      {"worker, both roles", true, true, with([](Doubles& d) { d.worker = Body::Throw; }), "Collector panicked"},
      {"aggregation, both roles", true, true, with([](Doubles& d) { d.aggregation = Body::Throw; }), "Aggregator panicked"},
      {"saver, both roles", true, true, with([](Doubles& d) { d.saver = Body::Throw; }), "Metrics cache save panicked"},
      {"worker, collector", true, false, with([](Doubles& d) { d.worker = Body::Throw; }), "Collector panicked"},
      {"saver, collector", true, false, with([](Doubles& d) { d.saver = Body::Throw; }), "Metrics cache save panicked"},
      {"aggregation, aggregator", false, true, with([](Doubles& d) { d.aggregation = Body::Throw; }), "Aggregator panicked"},
      {"no saver", true, true, with([](Doubles& d) { d.saver.reset(); }), "ok"},
      {"worker first", true, true, with([](Doubles& d) { d.worker = d.aggregation = Body::Throw;
         d.saver = Body::Throw; }),
       "Collector panicked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the fixture and so destroyed after it: the fixture has by then waited for
    // the threads, whose panic messages still reach this capture.
    velmard_test::LogCapture log;  // the threads' own panic messages
    Fixture f;
    EXPECT_EQ(outcome(run(Options{}, config_with(c.collection, c.aggregation), f.flag, f.tasks(c.doubles))),
              c.result);
    // Readiness is reported before the joins, so it arrives even in runs that end with an error.
    EXPECT_EQ(f.manager.receive(), "READY=1\n");
  }
}

TEST(RunTest, JoinsWaitForTheFlagInOrder) {
  velmard_test::LogCapture log;
  Fixture f;
  Doubles d;
  d.worker = Body::WaitForFlag;
  d.saver = Body::WaitForFlag;
  d.aggregation = Body::Throw;  // ends at once, but is joined only after the worker
  // run blocks in its joins, so it gets a thread of its own while the test watches it and sets the
  // flag. std::launch::async also rules out a deferred start, which would leave the socket silent.
  auto running = std::async(std::launch::async, [&] { return outcome(run(Options{}, config_with(true, true), f.flag, f.tasks(d))); });
  EXPECT_EQ(f.manager.receive(), "READY=1\n");
  ASSERT_TRUE(velmard_test::wait_until([&] { return f.events->has("aggregation ended"); }));
  // The aggregation body has finished by now, so a run that joined it first would be about to
  // return. The zero wait just asks for the current state.
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);  // still joining the worker
  f.flag->store(true);
  // Once the flag is set, worker and saver end normally, and the aggregation's earlier panic is
  // reached at its join.
  EXPECT_EQ(running.get(), "Aggregator panicked");
  EXPECT_TRUE(f.events->has("worker ended"));
}

TEST(RunTest, SameAddress) {
  struct Case {
    const char* listen;      // null: no listen_address
    const char* aggregator;  // null: no aggregator_address
    bool collection;
    bool same;
  };
  // Only the listen address is normalised: "[0:0::1]" becomes "[::1]" and matches, while the
  // collector's "[0::1]" is compared as written. Host names are not resolved and a wildcard
  // address does not count as equal.
  const std::vector<Case> cases = {
      {"127.0.0.1:8125", "127.0.0.1:8125", true, true},
      {"[::1]:8125", "[::1]:8125", true, true},
      {"[0:0::1]:8125", "[::1]:8125", true, true},  // the listen address is canonical
      {"[::1]:8125", "[0::1]:8125", true, false},   // the collector's text is not normalised
      {"127.0.0.1:8125", "localhost:8125", true, false},
      {"0.0.0.0:8125", "127.0.0.1:8125", true, false},
      {"127.0.0.1:8125", "127.0.0.1:8126", true, false},
      {nullptr, "127.0.0.1:8125", true, false},
      {"127.0.0.1:8125", nullptr, true, false},
      {"127.0.0.1:8125", nullptr, false, false},
  };
  for (const auto& c : cases) {
    std::string yaml = "verbosity: info\naggregation:\n  backends: []\n";
    // The quotes are needed because a plain value beginning with '[' would open a YAML list.
    if (c.listen) yaml += std::string("  listen_address: '") + c.listen + "'\n";
    if (c.collection) yaml += "collection:\n  threads: 1\n";
    // The aggregator address belongs to the collection section, so it can be written only where
    // that section exists. The last two rows tell a section without the address from no section at
    // all.
    if (c.collection && c.aggregator) yaml += std::string("  aggregator_address: '") + c.aggregator + "'\n";
    const auto config = Config::parse(yaml);
    ASSERT_TRUE(config) << config.error().chain();
    EXPECT_EQ(same_address(*config), c.same) << yaml;
  }
}

TEST(RunTest, LocalHandOverOnlyWithoutRoleFlags) {
  // Both addresses are equal on purpose, so that the role flags alone decide the outcome.
  const auto config = Config::parse(
      "verbosity: info\ncollection:\n  aggregator_address: 127.0.0.1:9\naggregation:\n  listen_address: 127.0.0.1:9\n"
      "  backends: []\n");
  ASSERT_TRUE(config);
  for (const auto& [only_collector, only_aggregator, disabled] :
       std::vector<std::tuple<bool, bool, bool>>{{false, false, true}, {true, false, false}, {false, true, false}}) {
    velmard_test::LogCapture log;
    // hand_over_locally clears the address in the config it is given, so each case works on its
    // own copy.
    Config copy = *config;
    Options options;
    options.only_collector = only_collector;
    options.only_aggregator = only_aggregator;
    EXPECT_EQ(hand_over_locally(options, copy), disabled);
    // Return value, cleared address and log line must agree: all three happen without flags, none
    // with either flag.
    EXPECT_EQ(copy.collection->aggregator_address.has_value(), !disabled);
    EXPECT_EQ(log.contains("Sending data from collector to aggregator over UDP has been disabled"), disabled);
  }
}

// The one test that installs the process-wide logger and the signal handlers.
TEST(MainImplTest, LogsTheConfigurationAndStopsOnSignals) {
  const auto dir = temp_dir();
  const auto path = dir + "/config.yaml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before main_impl reads it.
  std::ofstream(path) << "verbosity: info\ncollection:\n  aggregator_address: 127.0.0.1:9\n"
                         "aggregation:\n  listen_address: 127.0.0.1:9\n  backends: []\n";
  Fixture f;
  Doubles d;
  // Both threads run until the flag is set, so main_impl can return normally only after a signal
  // has arrived.
  d.worker = Body::WaitForFlag;
  d.aggregation = Body::WaitForFlag;
  auto tasks = f.tasks(d);
  // Starts with a value, so that finding nullopt at the end proves both that the collector was
  // called and that its address had been cleared.
  std::optional<std::string> address_seen = "unset";
  auto inner = tasks.collector;
  // Notes the address, then passes the call on to the fixture's double. The write happens on
  // another thread, but the test reads the value only after running.get(), which orders the two.
  tasks.collector = [&, inner](collector::Config c, std::shared_ptr<aggregator::Aggregator> a, TerminationFlag flag) {
    address_seen = c.aggregator_address;
    return inner(std::move(c), std::move(a), std::move(flag));
  };
  Options options;
  options.config_path = path;

  ::testing::internal::CaptureStdout();
  auto running = std::async(std::launch::async, [&] { return outcome(main_impl(options, tasks)); });
  // The signals must wait for readiness: one that arrived before the handlers were installed would
  // end the whole test process.
  const auto ready = f.manager.receive();
  ::kill(::getpid(), SIGTERM);  // only sets the flag
  ::kill(::getpid(), SIGINT);   // a second signal changes nothing
  // main_impl has to finish before the capture is closed, or its last log lines would not be in
  // the text.
  const auto result = running.get();
  const auto out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(ready, "READY=1\n");
  EXPECT_EQ(result, "ok");
  EXPECT_TRUE(f.flag->load() == false);  // main_impl made its own flag
  EXPECT_EQ(address_seen, std::nullopt);
  // The dump shows the configuration as loaded, before the hand-over.
  EXPECT_THAT(out, HasSubstr("] config file at " + path +
                             "\nverbosity: info\ncollection:\n  aggregator_address: \"127.0.0.1:9\"\n"));
  EXPECT_THAT(out, HasSubstr("[INFO ] [metrics-server/src/daemon/process.cpp:"));
  EXPECT_THAT(out, HasSubstr("] Sending data from collector to aggregator over UDP has been disabled\n"));
  EXPECT_THAT(out, HasSubstr("] Terminating normally\n"));
  // A normal result goes together with both role threads having run to their end.
  EXPECT_TRUE(f.events->has("worker ended") && f.events->has("aggregation ended"));
  std::remove(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace velmard
