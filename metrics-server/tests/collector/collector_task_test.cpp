/*
 * Runs the whole collector in the test process and checks how it starts, feeds its sinks, keeps
 * its cache and stops. Settings are checked first, then the receiver and the sinks come up, and
 * the tests follow that order by breaking one stage at a time. The fixture supplies a working
 * configuration with unique IPC names and a shared termination flag, which must be raised before
 * the threads are joined. Metrics enter through a real IPC client and are observed in the
 * in-process aggregator's dataset, in a loopback UDP double and in the cache file. Whether the
 * receiver's socket exists is read from the kernel's table.
 */
#include <metrics_server/collector/collector_task.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ipc_spsc/client.h>
#include <metrics/datagram.h>
#include <metrics_server/aggregator/aggregator.h>
#include <metrics_server/collector/known_metrics.h>

#include "log_capture.h"

namespace col = velmard::collector;
namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using velmard::udp_sink::Endpoint;
using ::testing::HasSubstr;

namespace {

// Linux lists abstract sockets in /proc/net/unix with a leading @ at the end of the line. Matching
// the space before it makes the whole name count, so "sock-1" is not found in "my-sock-1". A table
// that cannot be opened reads as not listed.
bool abstract_socket_listed(const std::string& name) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  while (std::getline(table, line)) {
    if (line.size() > name.size() && line.ends_with(" @" + name)) return true;
  }
  return false;
}

// The process id separates test processes running at the same time, and the counter separates
// calls within one, as in "velmard-collector-test-sock-<pid>-1".
std::string unique(const std::string& what) {
  static int n = 0;
  return "velmard-collector-test-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// A collector configuration confined to a temporary directory and unique IPC names.
class CollectorTaskTest : public ::testing::Test {
 protected:
  CollectorTaskTest() {
    std::string templ = (fs::temp_directory_path() / "collector-task-XXXXXX").string();
    dir_ = ::mkdtemp(templ.data());
    const auto socket = unique("sock");
    // The first field is the address as written, with its @, the second marks it as abstract, and
    // the third is the bare name that is bound and looked up.
    config.bind_addr = velmard::UnixAddress{"@" + socket, true, socket};
    config.queue_path = "/" + unique("queues");
    config.known_metrics_directory = (dir_ / "known").string();
    fs::create_directory(dir_ / "known");
    config.cache_directory = (dir_ / "cache").string();
    // A cache file left by an earlier run, which a collector out of debug mode erases.
    fs::create_directory(dir_ / "cache");
    std::ofstream(dir_ / "cache" / "preserved_metrics.list") << "- old\n";
    // A short interval keeps the polling waits in these tests brief.
    config.send_interval = std::chrono::milliseconds(10);
    config.threads = 2;
  }
  ~CollectorTaskTest() override {
    // Raises the flag also for a test that left early at a failed ASSERT and never reached stop().
    termination->store(true);
    fs::remove_all(dir_);
  }
  const fs::path& dir() const { return dir_; }

  // Stops the threads of a started collector.
  static void stop(velmard::CollectorThreads& threads, velmard::TerminationFlag& flag) {
    // Comes before the joins, which would otherwise wait for threads that were never told to end.
    flag->store(true);
    EXPECT_TRUE(threads.worker.join());
    if (threads.cache_saver) {
      EXPECT_TRUE(threads.cache_saver->join());
    }
  }

  col::Config config;
  velmard::TerminationFlag termination = std::make_shared<std::atomic<bool>>(false);

 private:
  fs::path dir_;
};

TEST(ListenerAddress, FollowsTheDestinationsScope) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.5", "127.0.0.5"}, {"127.255.0.1", "127.255.0.1"}, {"10.0.0.1", "0.0.0.0"},
      {"192.0.2.7", "0.0.0.0"},   {"::1", "::1"},                 {"2001:db8::1", "::"},
      {"::ffff:127.0.0.1", "::"},
  };
  for (const auto& [destination, expected] : cases) {
    const auto local = col::listener_address(Endpoint(make_address(destination), 8125));
    EXPECT_EQ(local.address(), make_address(expected)) << destination;
    // Port 0 lets the system pick a free local port.
    EXPECT_EQ(local.port(), 0) << destination;
  }
  // A link-local address is ambiguous without its interface, so the zone after the % must survive
  // into the local address.
  const auto scoped = col::listener_address(Endpoint(make_address("fe80::1%1"), 8125));
  EXPECT_EQ(scoped.address().to_v6().scope_id(), 1u);
}

TEST_F(CollectorTaskTest, SettingErrorsComeBeforeAnySocketOrFile) {
  // Debug mode with a directory that does not exist yet makes any early cache set-up visible as a
  // created directory.
  config.debug_mode = true;
  config.cache_directory = (dir() / "fresh").string();
  config.aggregator_address = "127.0.0.1:9";
  // One more than the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
  // header is 65507.
  config.udp_payload = 65508;
  auto too_big = col::collector_task(config, nullptr, termination);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().to_error().chain(), "Max UDP payload size exceeded: 65508 > 65507");

  config.udp_payload = 1432;
  config.aggregator_address.reset();
  // With neither a local aggregator nor an address there is nowhere to send metrics.
  auto no_sinks = col::collector_task(config, nullptr, termination);
  ASSERT_FALSE(no_sinks);
  EXPECT_EQ(no_sinks.error().to_error().chain(), "No sinks for metrics collector configured");
  EXPECT_FALSE(fs::exists(dir() / "fresh"));
  EXPECT_FALSE(abstract_socket_listed(config.bind_addr.name));
}

TEST_F(CollectorTaskTest, UnresolvableAggregatorStopsTheStartedReceiver) {
  // A missing port, a service name in place of a number, and a port above 65535 are all refused;
  // no name lookup is attempted for them to succeed.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "invalid socket address"},
      {"127.0.0.1:http", "invalid socket address"},
      {"127.0.0.1:65536", "invalid socket address"},
  };
  for (const auto& [address, cause] : cases) {
    config.aggregator_address = address;
    auto started = col::collector_task(config, nullptr, termination);
    ASSERT_FALSE(started) << address;
    EXPECT_EQ(started.error().to_error().chain(), std::string("Unable to resolve aggregator address \"") + address +
                                                      "\"\nCaused by:\n  -> " + cause);
    // The name must be free again when the error is returned, because the next round starts a
    // receiver on the same one.
    EXPECT_FALSE(abstract_socket_listed(config.bind_addr.name));
  }
}

TEST_F(CollectorTaskTest, ReceiverErrorIsReported) {
  // Another socket holds the abstract name.
  const int holder = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name follows a zero byte at the start of sun_path, which the value initialization
  // above has provided.
  std::memcpy(address.sun_path + 1, config.bind_addr.name.data(), config.bind_addr.name.size());
  // Abstract names are delimited by length and not by a terminator. Passing sizeof address would
  // bind a different name, padded with zero bytes, and the collector would find its own still
  // free.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + config.bind_addr.name.size());
  // Binding alone takes the name; the holder never has to listen.
  ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&address), length), 0);
  auto aggregator = velmard::aggregator::Aggregator::with_gauge_lifetime({50}, std::chrono::seconds(300));
  auto started = col::collector_task(config, aggregator, termination);
  ::close(holder);
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().to_error().chain(), ::testing::StartsWith("Can't create Receiver\nCaused by:\n  -> "));
}

// Settings that would fail only once a client arrives, or half-way through the start, are
// refused before anything is created.
TEST_F(CollectorTaskTest, SettingsAreCheckedBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::function<void(col::Config&)> change;
    std::string chain;  // starts with
  };
  const std::vector<Case> cases = {
      {"queue path with a directory", [](auto& c) { c.queue_path = "/no/such/queues"; },
       "Invalid queue_path /no/such/queues\nCaused by:\n  -> a shared-memory object is named by one component"},
      {"empty queue path", [](auto& c) { c.queue_path = "//"; }, "Invalid queue_path //\nCaused by:\n  -> the name is empty"},
      {"queue path too long", [](auto& c) { c.queue_path = "/" + std::string(240, 'q'); },
       "Invalid queue_path /qqq"},
      {"socket in a missing directory",
       [this](auto& c) {
         const auto path = (dir() / "no" / "such" / "dir.sock").string();
         c.bind_addr = velmard::UnixAddress{path, false, path};
       },
       "Invalid bind_addr " + (dir() / "no" / "such" / "dir.sock").string() + "\nCaused by:\n  -> the directory "},
  };
  auto aggregator = velmard::aggregator::Aggregator::with_gauge_lifetime({50}, std::chrono::seconds(300));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy, so exactly one setting is wrong at a time.
    auto changed = config;
    c.change(changed);
    ASSERT_FALSE(col::check_section(changed, true));
    EXPECT_THAT(col::check_section(changed, true).error().to_error().chain(), ::testing::StartsWith(c.chain));
    auto started = col::collector_task(changed, aggregator, termination);
    ASSERT_FALSE(started);
    // The start must report the very error that check_section gives, so checking a configuration
    // beforehand predicts the outcome.
    EXPECT_EQ(started.error().to_error().chain(), col::check_section(changed, true).error().to_error().chain());
    EXPECT_FALSE(abstract_socket_listed(config.bind_addr.name));
  }
  // No aggregator address is configured, so the second argument decides: true stands for a local
  // aggregator that can take the metrics.
  EXPECT_TRUE(col::check_section(config, true));
  EXPECT_FALSE(col::check_section(config, false));  // nothing to feed
}

// Receives the datagrams of the UDP link on loopback and sums counters by name.
class UdpAggregatorDouble {
 public:
  // Binds to port 0 and asks the kernel which port it chose, so parallel runs do not collide. The
  // socket is bound before the collector learns the address, and datagrams queue in it until
  // poll() reads them.
  UdpAggregatorDouble() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~UdpAggregatorDouble() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Reads whatever arrived so far.
  const std::map<std::string, std::uint64_t>& poll() {
    // Larger than any UDP payload, so no datagram is cut short.
    std::vector<std::byte> buffer(65536);
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      // With MSG_DONTWAIT an empty queue gives -1 at once, which ends the loop.
      if (n <= 0) break;
      // Sums build up across datagrams and across calls: increments of 4 and 6 arriving separately
      // still make 10.
      metrics::datagram::decode_datagram(std::span(buffer.data(), static_cast<std::size_t>(n)), names_,
                                         [&](metrics::CollectedMetric&& m) { sums_[std::string(*m.name)] += m.kind.payload; });
    }
    return sums_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  metrics::MetricNamesHolder names_;
  std::map<std::string, std::uint64_t> sums_;
};

// Connects a client, registers `name` and writes `count` counters of `add`.
// `log` must capture from before the collector starts until it has stopped: its threads log
// through it.
void write_counters(const velmard::UnixAddress& address, const std::string& name, int count, std::uint64_t add,
                    const velmard_test::LogCapture& log) {
  auto client = ipc_spsc::client::Client::connect(ipc_spsc::domain_socket::Address::abstract_name(address.name));
  // A failing ASSERT returns from this helper only. The calling test goes on and then fails at its
  // own wait for the value.
  ASSERT_TRUE(client) << client.error().to_error().chain();
  auto id = client->register_metric(name);
  ASSERT_TRUE(id);
  ASSERT_TRUE(client->wait_registered());
  // A registration has no acknowledgement: the collector may read the Meta and still be
  // on its way to the registry when the first record arrives, which it would then drop as
  // unknown. Wait until the name is in the registry.
  std::string registered = "Registering #";
  // Rebuilds the collector's log text, such as "Registering #<id>: task.counter", with the id the
  // client was given, so a message about another metric does not match.
  registered.append(std::to_string(id->value)).append(": ").append(name);
  ASSERT_TRUE(velmard_test::wait_until([&] { return log.contains(registered); }));
  for (int i = 0; i < count; ++i) ASSERT_TRUE(client->counter(*id, add));
  client->flush();
}

TEST_F(CollectorTaskTest, BothSinksGetEveryMetricAndTheInternalCounters) {
  UdpAggregatorDouble remote;
  config.aggregator_address = remote.address();
  // The largest accepted value, the counterpart of the 65508 refused above.
  config.udp_payload = 65507;
  auto aggregator = velmard::aggregator::Aggregator::with_gauge_lifetime({50}, std::chrono::seconds(300));
  velmard_test::LogCapture log;
  auto started = col::collector_task(config, aggregator, termination);
  ASSERT_TRUE(started) << started.error().to_error().chain();
  EXPECT_FALSE(started->cache_saver);
  write_counters(config.bind_addr, "task.counter", 5, 2, log);
  const auto& data = aggregator->dataset();
  // Five records of 2 each add up to 10. Polling is needed because records pass through the queue
  // and the worker before they reach the dataset.
  ASSERT_TRUE(velmard_test::wait_until([&] { return data.counter_value("task.counter") == 10u; }));
  ASSERT_TRUE(velmard_test::wait_until([&] { return data.counter_value("_velmard.collector.sent").has_value(); }));
  ASSERT_TRUE(velmard_test::wait_until([&] {
    // Each attempt drains the socket again, and contains() goes first because at() throws for a
    // name that has not arrived yet.
    const auto& sums = remote.poll();
    return sums.contains("task.counter") && sums.at("task.counter") == 10 && sums.contains("_velmard.collector.sent");
  }));
  // The error counter must be present with the value 0; an absent counter would give an empty
  // optional and fail the comparison.
  EXPECT_EQ(data.counter_value("_velmard.collector.errors"), 0u);
  stop(*started, termination);
  // Joining the worker is enough for the socket name to be gone.
  EXPECT_FALSE(abstract_socket_listed(config.bind_addr.name));
}

TEST_F(CollectorTaskTest, CacheRoundTripKeepsPrefixedNamesAsStored) {
  config.debug_mode = true;
  config.prefix = "db1";
  const auto cache = dir() / "cache" / "preserved_metrics.list";
  // The temporary stream is closed at the end of the statement, so the content is in the file
  // before the collector reads it.
  std::ofstream(cache) << "- db1.custom\n";
  std::ofstream(dir() / "known" / "site.list") << "- site.metric\n";
  auto aggregator = velmard::aggregator::Aggregator::with_gauge_lifetime({50}, std::chrono::seconds(300));
  velmard_test::LogCapture log;
  auto started = col::collector_task(config, aggregator, termination);
  ASSERT_TRUE(started) << started.error().to_error().chain();
  ASSERT_TRUE(started->cache_saver);
  // One name per id: the built-in and the listed names, prefixed (long names that differ
  // only in their last byte share an id), and the cached name as it was stored.
  std::set<std::uint64_t> ids{metrics::MetricId::from_name("db1.site.metric").value,
                              metrics::MetricId::from_name("db1.custom").value};
  // Built-in names are stored bare and get the prefix at start, so the expected ids are computed
  // from the prefixed form.
  for (auto name : col::known_metrics::kBuiltinMetricNames) {
    ids.insert(metrics::MetricId::from_name("db1." + std::string(name)).value);
  }
  auto stored = [&] {
    auto names = col::known_metrics::load_from_file(cache);
    // A file that cannot be loaded counts as no names, and the wait below simply tries again.
    return names ? *names : col::known_metrics::NameSet{};
  };
  ASSERT_TRUE(velmard_test::wait_until([&] { return stored().size() == ids.size(); })) << stored().size();
  const auto names = stored();
  EXPECT_TRUE(names.contains("db1.custom"));
  EXPECT_TRUE(names.contains("db1.site.metric"));
  EXPECT_TRUE(names.contains("db1.buf_mgr.lock_acquire"));
  // A cached name already carries its prefix. Adding it again at load would make names grow by one
  // "db1." with every restart.
  EXPECT_FALSE(names.contains("db1.db1.custom"));
  EXPECT_FALSE(log.contains("Unable to load metrics"));
  stop(*started, termination);
}

TEST_F(CollectorTaskTest, CacheProblemsNeverStopTheCollector) {
  auto aggregator = velmard::aggregator::Aggregator::with_gauge_lifetime({50}, std::chrono::seconds(300));
  struct Case {
    bool debug_mode;
    std::function<void()> prepare;
    const char* logged;  // nullptr: nothing about the cache
    bool saver;
  };
  const auto cache_dir = dir() / "cache";
  // In order: a file where the directory should be leaves no place to save to, so no saver runs; a
  // list that does not parse is logged, yet saving goes on; an empty directory is an ordinary
  // first run and logs no problem; and outside debug mode a failed erase is only logged.
  const Case cases[] = {
      {true, [&] { std::ofstream(cache_dir) << "a file\n"; }, "Unable to set up a metrics cache file: Unable to create a cache directory ", false},
      {true, [&] { fs::create_directory(cache_dir); std::ofstream(cache_dir / "preserved_metrics.list") << "a: b\n"; },
       "Unable to load metrics from the cache file: Unable to deserialize a list of known metrics ", true},
      {true, [&] { fs::create_directory(cache_dir); }, nullptr, true},
      {false, [&] { fs::create_directory(cache_dir); },
       "Unable to cleanup the metrics cache file: Unable to erase the cache file ", false},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left at this path, be it a file or a directory, so that
    // prepare() starts from nothing.
    fs::remove_all(cache_dir);
    fs::remove(cache_dir);
    c.prepare();
    config.debug_mode = c.debug_mode;
    // stop() raised the previous flag, and a collector started with it would be told to end at
    // once.
    termination = std::make_shared<std::atomic<bool>>(false);
    // A new capture for each round keeps the count below to the messages of one collector.
    velmard_test::LogCapture log;
    auto started = col::collector_task(config, aggregator, termination);
    ASSERT_TRUE(started) << started.error().to_error().chain();
    // Starting has succeeded in all four cases; the cache problem shows only in the log and in
    // whether a saver thread exists.
    EXPECT_EQ(started->cache_saver.has_value(), c.saver) << c.debug_mode;
    if (c.logged) {
      EXPECT_EQ(log.count(c.logged), 1u) << c.logged;
    } else {
      EXPECT_FALSE(log.contains("cache file")) << ::testing::PrintToString(log.messages());
    }
    stop(*started, termination);
  }
}

}  // namespace
