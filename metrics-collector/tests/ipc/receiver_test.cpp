// The receiver end to end with real client processes (velmard-test-client): handshake and
// queue naming, registration and resolution, records that overtake their Meta, drain after a
// client dies, misbehaving clients,
// descriptor and shared-memory hygiene, descriptor exhaustion, orderly shutdown.

#include <metrics_collector/ipc/receiver.h>
#include <ipc_spsc/client.h>
#include <ipc_spsc/messages.h>
#include <ipc_spsc/protocol.h>
#include <metrics/clock.h>
#include <ipc_spsc/velmard_client.h>
#include <metrics/rate_limited_log.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ipc_spsc/counters.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client_process.h"
#include "log_capture.h"

namespace {

using metrics_collector::SharedMetricsMap;
using metrics_collector::ipc::Receiver;
using metrics_collector::ipc::ReceiverBuilder;
using velmard_test::ClientProcess;
using velmard_test::wait_until;
using Address = ipc_spsc::domain_socket::Address;

// Builds a name that does not clash with other runs: the process id separates test processes
// running at once, the counter separates calls within one process, and the random part, 0 to
// 99999, helps when a process id comes round again and old objects are still there.
std::string unique_name(const std::string& what) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return "velmard-rt-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(rd() % 100000);
}

// Lists the shared-memory objects in /dev/shm whose names start with the queue path and a dash.
// For the path "/q" the prefix is "q-", so "q-1" is found but "q.lock" and "qextra" are not. Names
// come back without the leading slash, in directory order, which is unspecified.
std::vector<std::string> shm_objects(const std::string& queue_path) {
  std::vector<std::string> found;
  const std::string prefix = queue_path.substr(1) + "-";
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    // rfind with position 0 can match only at the start of the name, so this is a prefix test that
    // does not scan the rest.
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

// Counts this process's descriptors by listing /proc/self/fd. The listing itself holds one
// descriptor, which is counted too; that is harmless as long as results are compared only with
// each other.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Fixture with a socket address and a queue path of its own per test, so tests can run side by
// side. A test sets threads_ or address_ if it needs to, calls start(), and then polls
// received_at_least(), which moves metrics from the receiver's channel into received_. The
// receiver writes to registry_ and discarded_, which are declared before it and so outlive it.
class ReceiverTest : public testing::Test {
 protected:
  ReceiverTest() : address_(Address::abstract_name(unique_name("sock"))), queue_path_(fmt::format("/{}", unique_name("q"))) {}
  ~ReceiverTest() override {
    // The receiver goes first so that it can remove its own queues. The sweep below then catches
    // what is left, such as planted objects. The ownership lock needs its own unlink because its
    // name has no dash after the queue path and shm_objects() does not list it.
    receiver_.reset();
    for (const auto& name : shm_objects(queue_path_)) ::shm_unlink(("/" + name).c_str());
    ::shm_unlink(ipc_spsc::server::ownership_lock_name(queue_path_).c_str());
  }

  // A shared-memory object of `size` bytes named `name`, as a killed collector leaves it.
  static void plant_object(const std::string& name) {
    // O_EXCL makes this fail if the name is already taken, so a test cannot mistake a leftover for
    // the object it meant to plant.
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    ::close(fd);
  }

  // Builds a receiver on the fixture's address and queue path. The registry, discard counter and
  // thread counts are set here and replace whatever the passed builder held; other settings, such
  // as a name limit, are kept. To start a second collector in one test, reset receiver_ first: the
  // new one is built before emplace() would destroy the old one, and both would claim the same
  // address and path.
  void start(ReceiverBuilder builder = {}) {
    builder.metric_meta(registry_).discarded(discarded_).threads(threads_).runtime_threads(2);
    auto receiver = builder.build(address_, queue_path_);
    ASSERT_TRUE(receiver.has_value()) << receiver.error().to_error().chain();
    receiver_.emplace(std::move(*receiver));
  }

  // Puts the arguments shared by the clients in front of the test's own. The address is read at
  // the time of the call, so a test that replaces address_ must do so before building the
  // arguments.
  std::vector<std::string> client_args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--address", address_.to_string(), "--timeout-ms", "60000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Takes every metric waiting in the channel; true once `total` were received in all.
  bool received_at_least(std::size_t total) {
    while (auto metric = receiver_->pop()) received_.push_back(std::move(*metric));
    // The total is cumulative, because received_ keeps what earlier calls took. A test that has
    // waited for 1 metric and expects one more therefore waits for 2, unless it clears received_
    // in between.
    return received_.size() >= total;
  }
  // Looks only at metrics already moved into received_, so it means something only after a wait on
  // received_at_least(). Names are compared by content, not by pointer.
  std::size_t received_named(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& m : received_) n += *m.name == name ? 1 : 0;
    return n;
  }

  // Declared first, so capturing begins before a receiver exists and ends after it is gone. The
  // trace level lets messages of every severity through.
  velmard_test::LogCapture log_{spdlog::level::trace};
  Address address_;
  std::string queue_path_;
  // Number of consumer threads handed to the receiver by start(). Tests set it to 1 beforehand
  // when a single thread should do all the reading.
  std::uint64_t threads_ = 2;
  SharedMetricsMap registry_;
  // Whether the registry knows the id yet. A registration has no acknowledgement; tests that
  // count records wait for it, so that their counts never hinge on the order of arrival.
  bool registered(std::uint64_t id) const { return registry_.metric_name(metrics::MetricId{id}).has_value(); }
  std::atomic<std::uint64_t> discarded_{0};
  // Optional so that a test can destroy the collector while its clients live on, check what it
  // cleaned up, and start another one.
  std::optional<Receiver> receiver_;
  std::vector<metrics::CollectedMetric> received_;
};

// The capacity is the buffer size divided by 32 and rounded down, but at least 1: 10485760 / 32 =
// 327680, while 31 / 32 and 0 / 32 both give 0 and are raised to 1.
TEST(ReceiverBuilderTest, ChannelHoldsMemoryBufferOver32Metrics) {
  EXPECT_EQ(ReceiverBuilder::channel_capacity(10485760), 327680u);
  EXPECT_EQ(ReceiverBuilder::channel_capacity(31), 1u);
  EXPECT_EQ(ReceiverBuilder::channel_capacity(0), 1u);
}

// Queue numbers start at 1 and follow the order of connection, while consumer threads are numbered
// from 0. The first client is held before its exit so that it is still connected when the second
// arrives, which then lands on the other thread.
TEST_F(ReceiverTest, TwoClientsGetNumberedQueuesOnThreadsZeroAndOne) {
  start();
  ClientProcess first(client_args({"--prefix", "db.a", "--counters", "3", "--stop-before-exit"}));
  ASSERT_EQ(first.wait_line("queue "), "queue " + queue_path_ + "-1 100000 100");
  ASSERT_FALSE(first.wait_line("ready").empty());
  ClientProcess second(client_args({"--prefix", "db.b", "--gauges", "2", "--timings", "1", "--value", "7"}));
  ASSERT_EQ(second.wait_line("queue "), "queue " + queue_path_ + "-2 100000 100");
  EXPECT_EQ(second.wait(), 0);

  // Six in all: three counters from the first client, then two gauges and one timing from the
  // second.
  ASSERT_TRUE(wait_until([&] { return received_at_least(6); }, std::chrono::seconds(60)));
  EXPECT_EQ(received_named("db.a"), 3u);
  EXPECT_EQ(received_named("db.b"), 3u);
  // Two threads feed the channel, so the order between the clients is open and the timing is
  // looked for anywhere in the list. Its 7 comes from the --value argument.
  EXPECT_THAT(received_, testing::Contains(metrics::CollectedMetric{metrics::make_shared_name("db.b"),
                                                                    metrics::MetricKind::timing({7})}));
  EXPECT_TRUE(log_.contains("Registered incoming stream from (unnamed): consumer 0::0"));
  EXPECT_TRUE(log_.contains("Registered incoming stream from (unnamed): consumer 1::0"));
  EXPECT_TRUE(log_.contains("Created a queue '" + queue_path_ + "-1'"));
  EXPECT_TRUE(log_.contains("Registering #" + std::to_string(metrics::MetricId::from_name("db.a").value) + ": db.a"));
  EXPECT_EQ(discarded_.load(), 0u);
}

// The client has sent a Meta, but the collector has read only part of it when the record with
// its id arrives: the record waits for the name instead of being discarded. A record whose id
// the client never registers is still discarded and counted.
TEST_F(ReceiverTest, RecordThatOvertakesItsMetaWaitsForTheName) {
  // With one thread the expected order of the records below cannot depend on how threads
  // interleave.
  threads_ = 1;
  start();
  auto client = ipc_spsc::client::Client::connect(address_);
  ASSERT_TRUE(client.has_value()) << client.error().to_error().chain();
  auto first = client->register_metric("db.first");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(client->wait_registered().has_value());
  ASSERT_TRUE(wait_until([&] { return registered(first->value); }));

  // An id is computed from the name alone, so the test can record under it without calling
  // register_metric(), which would have the client send the Meta itself.
  const metrics::MetricId late = metrics::MetricId::from_name("db.late");
  const std::vector<std::uint8_t> body = ipc_spsc::protocol::encode_body(metrics::Meta{"db.late", late});
  // The frame is written by hand to cut it at a chosen point. The header announces the full body
  // size, so after the first half the collector knows that more is coming but cannot yet decode
  // the name.
  const auto header = ipc_spsc::protocol::send::frame_header(body.size());
  const std::size_t half = body.size() / 2;
  ASSERT_EQ(::write(client->socket_fd(), header.data(), header.size()), static_cast<ssize_t>(header.size()));
  ASSERT_EQ(::write(client->socket_fd(), body.data(), half), static_cast<ssize_t>(half));
  // The known record goes into the queue ahead of the late one, so its arrival shows that the
  // consumer has started on this pair while the name is still incomplete.
  EXPECT_TRUE(client->counter(*first, 1));
  EXPECT_TRUE(client->counter(late, 2));
  client->flush();
  // The thread meets the late record right after the first one, while the Meta is still cut.
  ASSERT_TRUE(wait_until([&] { return received_at_least(1); }, std::chrono::seconds(60)));
  // Sends the rest of the body. The half was rounded down, so this part takes the odd byte: a body
  // of 17 bytes would be cut into 8 and 9.
  ASSERT_EQ(::write(client->socket_fd(), body.data() + half, body.size() - half),
            static_cast<ssize_t>(body.size() - half));
  ASSERT_TRUE(wait_until([&] { return received_at_least(2); }, std::chrono::seconds(60)));
  using metrics::CollectedMetric;
  // Compares the whole list, so it also shows that the waiting record was delivered once, after
  // the first, and with its value intact.
  EXPECT_EQ(received_, (std::vector<CollectedMetric>{{metrics::make_shared_name("db.first"), metrics::MetricKind::counter(1)},
                                                     {metrics::make_shared_name("db.late"), metrics::MetricKind::counter(2)}}));
  EXPECT_EQ(discarded_.load(), 0u);

  // No Meta is ever sent for this id. The known record behind it must still arrive, which shows
  // that waiting for a name ends and does not block the queue for good.
  EXPECT_TRUE(client->counter(metrics::MetricId{12345}, 3));
  EXPECT_TRUE(client->counter(*first, 4));
  client->flush();
  ASSERT_TRUE(wait_until([&] { return received_at_least(3) && discarded_.load() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(received_.back(), (CollectedMetric{metrics::make_shared_name("db.first"), metrics::MetricKind::counter(4)}));
}

// The limit is inclusive: "db.a" has exactly 4 bytes and is accepted, "db.bb" has 5 and is
// refused. The refused counter counts names, so it stands at 1 although that client sent two
// records. Both clients exit with 0, so a refusal is visible only on the collector's side.
TEST_F(ReceiverTest, NamesLongerThanTheLimitAreRefusedAndCounted) {
  std::atomic<std::uint64_t> refused{0};
  ReceiverBuilder builder;
  start(builder.max_name_length(4).refused_names(refused));
  ClientProcess fits(client_args({"--prefix", "db.a", "--counters", "2"}));
  EXPECT_EQ(fits.wait(), 0);
  ClientProcess too_long(client_args({"--prefix", "db.bb", "--counters", "2"}));
  EXPECT_EQ(too_long.wait(), 0);
  ASSERT_TRUE(wait_until([&] { return received_at_least(2) && refused.load() == 1; }, std::chrono::seconds(60)));
  EXPECT_EQ(received_named("db.a"), 2u);
  EXPECT_EQ(received_named("db.bb"), 0u) << "records of a refused name stay unknown";
  EXPECT_FALSE(registry_.metric_name(metrics::MetricId::from_name("db.bb")));
  EXPECT_TRUE(log_.contains("Refused to register metric #" +
                            std::to_string(metrics::MetricId::from_name("db.bb").value) +
                            ": its name of 5 bytes is longer than 4 (max_name_length)"));
}

// Tries the versions on either side of the expected 2. The client learns the collector's version
// and exits with status 2. A queue is created before the version is checked, so a refused client
// still uses up a queue number and its queue has to be removed again.
TEST_F(ReceiverTest, WrongVersionIsRefusedAndItsQueueRemoved) {
  start();
  for (const char* version : {"1", "3"}) {
    SCOPED_TRACE(version);
    metrics::RateLimitedLog::forget_all();  // each refusal is written, not counted
    ClientProcess client(client_args({"--protocol-version", version}));
    EXPECT_EQ(client.wait_line("wrong version"), "wrong version 2");
    EXPECT_EQ(client.wait(), 2);
    const std::string mismatch = std::string("Protocol version mismatched: got ") + version + ", expected 2";
    ASSERT_TRUE(wait_until([&] { return log_.contains(mismatch); }));
  }
  // The loop's two connections took queue numbers 1 and 2, so this message belongs to the client
  // with version 3.
  const std::string destroyed = "Queue '" + queue_path_ + "-2' destroyed";
  ASSERT_TRUE(wait_until([&] { return log_.contains(destroyed); }));
  EXPECT_TRUE(shm_objects(queue_path_).empty());
  // The handshake error comes first, then the queue is gone.
  const auto messages = log_.messages();
  const auto handshake = std::find(messages.begin(), messages.end(),
                                   "Handshake with client (unnamed) error: Protocol version mismatched: got 3, expected 2");
  ASSERT_NE(handshake, messages.end());
  // The search starts at the handshake error, so a removal logged only before it would not be
  // found and the check would fail.
  EXPECT_NE(std::find(handshake, messages.end(), destroyed), messages.end());
}

// The queue is a named shared-memory object and survives the death of the client that wrote to it.
// The collector must therefore read all 250 records before it removes the queue, even though the
// client never closed the connection in an orderly way.
TEST_F(ReceiverTest, KilledClientsPendingRecordsAreAllProcessedThenItsQueueRemoved) {
  start();
  ClientProcess client(client_args({"--prefix", "db.killed", "--counters", "250", "--stop-before-exit"}));
  ASSERT_FALSE(client.wait_line("ready").empty());
  client.kill_now();
  // wait() reports death by a signal as the negative signal number, which tells it apart from a
  // normal exit status.
  EXPECT_EQ(client.wait(), -SIGKILL);
  ASSERT_TRUE(wait_until([&] { return received_at_least(250); }, std::chrono::seconds(60)));
  EXPECT_EQ(received_named("db.killed"), 250u);
  ASSERT_TRUE(wait_until([&] { return shm_objects(queue_path_).empty(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(wait_until([&] { return log_.contains("Queue '" + queue_path_ + "-1' destroyed"); }));
  EXPECT_TRUE(log_.contains("Connection to (unnamed) closed"));
}

// One client is connected before the bad ones and one comes after them, so both an existing
// connection and the accepting of new ones are shown to survive. Their 10 counters each make up
// the 20 awaited.
TEST_F(ReceiverTest, MisbehavingClientsAreDisconnectedWhileOthersFlow) {
  start();
  ClientProcess steady(client_args({"--prefix", "db.steady", "--counters", "10", "--stop-before-exit"}));
  ASSERT_FALSE(steady.wait_line("ready").empty());
  for (const char* mode : {"garbage", "huge-header"}) {
    SCOPED_TRACE(mode);
    metrics::RateLimitedLog::forget_all();  // each refusal is written, not counted
    ClientProcess bad(client_args({"--misbehave", mode}));
    EXPECT_FALSE(bad.wait_line("disconnected").empty());
    EXPECT_EQ(bad.wait(), 0);
  }
  ClientProcess later(client_args({"--prefix", "db.later", "--counters", "10"}));
  EXPECT_EQ(later.wait(), 0);
  ASSERT_TRUE(wait_until([&] { return received_at_least(20); }, std::chrono::seconds(60)));
  EXPECT_EQ(received_named("db.steady"), 10u);
  EXPECT_EQ(received_named("db.later"), 10u);
  EXPECT_TRUE(log_.contains("Unable to receive a user-defined message from client (unnamed): Unable to receive "
                            "`UserDefinedMessage` message\nCaused by:\n  -> Unable to decode a message Meta (size 18)"));
  // The announced size is 16 bytes short of 2^32. The client is disconnected on account of the
  // header, instead of the collector waiting for a body of that length.
  EXPECT_TRUE(log_.contains("Unable to receive body of a message Meta (size 4294967280)"));
}

TEST_F(ReceiverTest, ManyShortConnectionsLeaveNoDescriptorOrQueueBehind) {
  start();
  // One connection first, so lazily opened descriptors of the runtime are in the baseline.
  ClientProcess warmup(client_args({"--counters", "1"}));
  ASSERT_EQ(warmup.wait(), 0);
  ASSERT_TRUE(wait_until([&] { return shm_objects(queue_path_).empty(); }));
  // Taken once the warm-up queue is gone, so that connection's shared memory is not part of the
  // baseline. The warm-up client object lives until the end of the test, so whatever it holds is
  // in both counts.
  const std::size_t baseline = open_descriptors();

  constexpr int kClients = 200;
  constexpr int kParallel = 10;
  // Runs 20 batches of 10 clients, waiting for each batch to exit before the next starts, which
  // keeps the number of simultaneous connections at 10 or below.
  for (int done = 0; done < kClients; done += kParallel) {
    std::vector<std::unique_ptr<ClientProcess>> batch;
    for (int i = 0; i < kParallel; ++i) {
      batch.push_back(std::make_unique<ClientProcess>(client_args({"--prefix", "db.loop", "--counters", "1"})));
    }
    for (auto& client : batch) ASSERT_EQ(client->wait(), 0);
  }
  // The extra one is the warm-up client's counter, which was not taken from the channel before.
  ASSERT_TRUE(wait_until([&] { return received_at_least(kClients + 1); }, std::chrono::seconds(60)));
  EXPECT_TRUE(wait_until([&] { return shm_objects(queue_path_).empty(); }, std::chrono::seconds(60)));
  // Polled, because the collector cleans up on its own threads after a client has exited. The
  // count must return to exactly the baseline.
  EXPECT_TRUE(wait_until([&] { return open_descriptors() == baseline; }, std::chrono::seconds(60)))
      << open_descriptors() << " descriptors open, " << baseline << " before";
}

// Uses up this process's descriptors while a client connects, so accept() fails with EMFILE. The
// pending connection must not be lost: once descriptors are free again it is accepted and its
// metric arrives.
TEST_F(ReceiverTest, DescriptorExhaustionPausesAcceptingUntilItPasses) {
  start();
  // A first connection runs every path once beforehand: sanitizer runtimes need descriptors
  // of their own the first time they check a type, and there are none to spare below.
  ClientProcess warmup(client_args({"--prefix", "db.warmup", "--counters", "1"}));
  ASSERT_EQ(warmup.wait(), 0);
  ASSERT_TRUE(wait_until([&] { return received_at_least(1); }, std::chrono::seconds(60)));
  ASSERT_TRUE(wait_until([&] { return shm_objects(queue_path_).empty(); }, std::chrono::seconds(60)));
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // The client's pipe is made first: only the accept loop shall run out of descriptors.
  ClientProcess client(client_args({"--prefix", "db.patient", "--counters", "1"}), false);
  int highest = 0;
  // New descriptors take the lowest free number, and the limit is one above the highest number
  // allowed. With 0 to 9 and 12 open, the limit becomes 13 and just 10 and 11 are left for the
  // fillers to take.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;  // take the free numbers below the limit too
  const auto fill = [&] {
    // Opens until the call fails, which is how it knows that no number is left. O_CLOEXEC closes
    // the fillers when a client program is executed, so the client does not start with a full
    // table.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  };
  fill();
  client.launch(/*close_write_end=*/false);  // closing it would free a number below the limit
  // The result is kept and asserted only after the fillers are closed and the limit is restored.
  // An assertion here would leave the test early, with the whole process still short of
  // descriptors.
  const bool warned = wait_until([&] { return log_.contains("Ignoring EMFILE: Too many open files error"); });
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_TRUE(warned) << testing::PrintToString(log_.messages());
  EXPECT_EQ(client.wait(), 0);
  ASSERT_TRUE(wait_until([&] { return received_at_least(2); }, std::chrono::seconds(60)));
  EXPECT_EQ(received_named("db.patient"), 1u);
}

// Uses a socket with a path, since an abstract address has no file whose removal could be checked.
// Both clients are held before exit, so their queues still exist when the receiver goes.
TEST_F(ReceiverTest, DroppingTheReceiverRemovesQueuesAndSocketFile) {
  const auto dir = std::filesystem::temp_directory_path() / unique_name("dir");
  std::filesystem::create_directory(dir);
  address_ = Address::path((dir / "collector.sock").string());
  start();
  EXPECT_TRUE(std::filesystem::exists(address_.name));
  ClientProcess a(client_args({"--counters", "1", "--stop-before-exit"}));
  ClientProcess b(client_args({"--counters", "1", "--stop-before-exit"}));
  ASSERT_FALSE(a.wait_line("ready").empty());
  ASSERT_FALSE(b.wait_line("ready").empty());
  EXPECT_EQ(shm_objects(queue_path_).size(), 2u);
  // The checks below do not poll: by the time the destructor returns, the queues and the socket
  // file must already be gone.
  receiver_.reset();
  EXPECT_TRUE(shm_objects(queue_path_).empty());
  EXPECT_FALSE(std::filesystem::exists(address_.name));
  std::filesystem::remove_all(dir);
}

TEST_F(ReceiverTest, SocketErrorsAreReturned) {
  start();
  // The second collector gets a queue path of its own, so the address is the only thing in
  // conflict and the error must come from the bind. The fixture's destructor knows only
  // queue_path_, so the lock object of this other path is unlinked here.
  const std::string other_queues = fmt::format("/{}", unique_name("other"));
  auto second = ReceiverBuilder().metric_meta(registry_).runtime_threads(1).build(address_, other_queues);
  ::shm_unlink(ipc_spsc::server::ownership_lock_name(other_queues).c_str());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_error().chain(), "Unable to bind a unix domain socket to the address " +
                                                   address_.to_string() +
                                                   "\nCaused by:\n  -> EADDRINUSE: Address already in use");
}

// What a killed collector left under its queue path is removed by the next one, which then
// serves its first client at once without overwrite; objects that are not its queues stay.
TEST_F(ReceiverTest, QueuesOfADeadCollectorAreRemovedAtStart) {
  // Only a dash followed by digits alone counts as a queue name, so "-1" and "-17" are removed.
  // "-x" and "-1.old" share the prefix but not the form, and "extra" has no dash.
  for (const char* suffix : {"-1", "-17", "-x", "-1.old", "extra"}) plant_object(queue_path_ + suffix);
  start();
  EXPECT_TRUE(log_.contains("Removed 2 queue objects left by a dead collector with queue path " + queue_path_));
  const std::string base = queue_path_.substr(1);
  EXPECT_THAT(shm_objects(queue_path_),
              testing::UnorderedElementsAre(base + "-x", base + "-1.old"));
  // Checked directly, because shm_objects() asks for a dash after the queue path and would not
  // list this object.
  EXPECT_TRUE(std::filesystem::exists("/dev/shm/" + base + "extra"));
  ClientProcess client(client_args({"--prefix", "db.after", "--counters", "4"}));
  // The new collector counts from 1 again, so its first queue needs the very name that the dead
  // one had left occupied.
  EXPECT_EQ(client.wait_line("queue "), "queue " + queue_path_ + "-1 100000 100");
  EXPECT_EQ(client.wait(), 0);
  ASSERT_TRUE(wait_until([&] { return received_at_least(4); }, std::chrono::seconds(60)));
  // "extra" has to be unlinked here, as the sweep in the fixture's destructor does not find it.
  for (const char* suffix : {"-x", "-1.old", "extra"}) ::shm_unlink((queue_path_ + suffix).c_str());
}

// A second collector on the same queue path is refused and touches nothing of the first;
// once the first is gone the path is free again.
TEST_F(ReceiverTest, SecondCollectorOnTheSameQueuePathIsRefused) {
  start();
  ClientProcess client(client_args({"--counters", "1", "--stop-before-exit"}));
  ASSERT_FALSE(client.wait_line("ready").empty());
  // A different address, so that the shared queue path is the only possible conflict.
  const Address other = Address::abstract_name(unique_name("other"));
  auto second = ReceiverBuilder().metric_meta(registry_).runtime_threads(1).build(other, queue_path_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_error().chain(), "Another collector is running with the queue path " + queue_path_ +
                                                   " (it holds " + queue_path_ + ".lock)");
  EXPECT_THAT(shm_objects(queue_path_), testing::Contains(queue_path_.substr(1) + "-1"));
  client.kill_now();
  receiver_.reset();
  // Same arguments as the refused attempt, so only the end of the first collector can explain the
  // success. The new receiver is a temporary and is gone again at the end of this statement.
  EXPECT_TRUE(ReceiverBuilder().metric_meta(registry_).runtime_threads(1).build(other, queue_path_).has_value());
}

TEST_F(ReceiverTest, StaleSocketFileIsRemovedButNeverOtherFiles) {
  const auto dir = std::filesystem::temp_directory_path() / unique_name("dir");
  std::filesystem::create_directory(dir);
  const auto path = dir / "collector.sock";
  {
    // A socket file nobody listens on, as a killed collector leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // bind() creates the socket file, and closing the descriptor does not remove it. That leaves a
    // file on which a connection is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // Each call is a complete start on the same path. The first one fails but removes the stale
  // file, and so the second one succeeds.
  const auto build = [&] { return ReceiverBuilder().runtime_threads(1).build(Address::path(path), queue_path_); };
  EXPECT_FALSE(build().has_value());
  EXPECT_FALSE(std::filesystem::exists(path)) << "the stale socket is gone for the next start";
  EXPECT_TRUE(build().has_value());

  const auto regular = dir / "data.txt";
  { std::ofstream(regular) << "keep me"; }
  // A regular file also makes the start fail, but it must be left in place: only a stale socket
  // may be removed.
  EXPECT_FALSE(ReceiverBuilder().runtime_threads(1).build(Address::path(regular), queue_path_).has_value());
  EXPECT_TRUE(std::filesystem::exists(regular));
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// The C interface against a live receiver, in this process.
TEST_F(ReceiverTest, CInterfaceRegistersAndRecordsEveryKind) {
  start();
  char error[256] = "";
  velmard_client* client = velmard_client_connect(address_.to_string().c_str(), 60000, error, sizeof error);
  ASSERT_NE(client, nullptr) << error;
  velmard_metric_id id = 0;
  ASSERT_EQ(velmard_client_register(client, "db.c", &id), VELMARD_OK);
  // The C interface must yield the same id as the C++ hash of the name, since the collector looks
  // names up by that id.
  EXPECT_EQ(id, metrics::MetricId::from_name("db.c").value);
  ASSERT_EQ(velmard_client_wait_registered(client, 60000), VELMARD_OK);
  ASSERT_TRUE(wait_until([&] { return registered(id); }));
  EXPECT_EQ(velmard_client_counter(client, id, 1), VELMARD_OK);
  EXPECT_EQ(velmard_client_gauge(client, id, 2), VELMARD_OK);
  EXPECT_EQ(velmard_client_gauge_add(client, id, 3), VELMARD_OK);
  EXPECT_EQ(velmard_client_gauge_sub(client, id, 4), VELMARD_OK);
  EXPECT_EQ(velmard_client_timing(client, id, 5), VELMARD_OK);
  EXPECT_EQ(velmard_client_flush(client), VELMARD_OK);
  ASSERT_TRUE(wait_until([&] { return received_at_least(5); }, std::chrono::seconds(60)));
  velmard_client_close(client);
  using K = metrics::MetricKind;
  std::vector<K> kinds;
  for (const auto& m : received_) kinds.push_back(m.kind);
  // The exact order can be expected even with two consumer threads, because one client has one
  // queue and one consumer reads it. The values 1 to 5 all differ, so a mix-up between two calls
  // would show.
  EXPECT_EQ(kinds, (std::vector<K>{K::counter(1), K::gauge(2), K::gauge_add(3), K::gauge_sub(4), K::timing({5})}));
  EXPECT_TRUE(wait_until([&] { return shm_objects(queue_path_).empty(); }, std::chrono::seconds(60)));
}

// A database process outlives its collector: the C interface notices the restart on flush,
// drops and counts what it records meanwhile, and comes back on its own to the new collector
// (which knows none of its names) with the names it registered before and during the gap.
TEST_F(ReceiverTest, CInterfaceCarriesOnAcrossACollectorRestart) {
  start();
  char error[256] = "";
  velmard_client* client = velmard_client_connect(address_.to_string().c_str(), 60000, error, sizeof error);
  ASSERT_NE(client, nullptr) << error;
  velmard_metric_id early = 0;
  ASSERT_EQ(velmard_client_register(client, "db.early", &early), VELMARD_OK);
  ASSERT_EQ(velmard_client_wait_registered(client, 60000), VELMARD_OK);
  ASSERT_TRUE(wait_until([&] { return registered(early); }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(velmard_client_counter(client, early, 1), VELMARD_OK);
  EXPECT_EQ(velmard_client_flush(client), VELMARD_OK);
  ASSERT_TRUE(wait_until([&] { return received_at_least(3); }, std::chrono::seconds(60)));

  receiver_.reset();
  // The loss is noticed by flush(), not at the moment the collector goes, hence the polling.
  ASSERT_TRUE(wait_until([&] { return velmard_client_flush(client) == VELMARD_DISCONNECTED; }));
  EXPECT_EQ(velmard_client_counter(client, early, 1), VELMARD_DISCONNECTED);
  EXPECT_EQ(velmard_client_timing(client, early, 1), VELMARD_DISCONNECTED);
  // The counter and the timing just refused make 2. The three earlier counters had been read
  // before the collector went and are not included.
  EXPECT_EQ(velmard_client_dropped(client), 2u);
  velmard_metric_id late = 0;
  // Registering succeeds without a connection: the client keeps the name and sends it after it has
  // reconnected.
  ASSERT_EQ(velmard_client_register(client, "db.late", &late), VELMARD_OK);

  // Replaced while no receiver is running, so that registered() below can become true only through
  // names the client sends again.
  registry_ = SharedMetricsMap();  // a new process knows nothing of the old one's names
  received_.clear();
  start();
  // maintain() does not wait for the connection, so it is called until the back-off has passed and
  // the reconnection is complete.
  ASSERT_TRUE(wait_until([&] { return velmard_client_maintain(client) == VELMARD_OK; }, std::chrono::seconds(60)));
  ASSERT_EQ(velmard_client_wait_registered(client, 60000), VELMARD_OK);
  ASSERT_TRUE(wait_until([&] { return registered(early) && registered(late); }));
  EXPECT_EQ(velmard_client_counter(client, early, 5), VELMARD_OK);
  EXPECT_EQ(velmard_client_gauge(client, late, 7), VELMARD_OK);
  EXPECT_EQ(velmard_client_flush(client), VELMARD_OK);
  ASSERT_TRUE(wait_until([&] { return received_at_least(2); }, std::chrono::seconds(60)));
  using metrics::CollectedMetric;
  EXPECT_EQ(received_, (std::vector<CollectedMetric>{{metrics::make_shared_name("db.early"), metrics::MetricKind::counter(5)},
                                                     {metrics::make_shared_name("db.late"), metrics::MetricKind::gauge(7)}}));
  // Still the 2 from the gap: reconnecting added no drops, and the counter was not reset.
  EXPECT_EQ(velmard_client_dropped(client), 2u);
  EXPECT_EQ(discarded_.load(), 0u);
  EXPECT_TRUE(log_.contains("Created a queue '" + queue_path_ + "-1'"));
  velmard_client_close(client);
}

// Records the collector never read when it went are counted as dropped by the client, and a
// client whose collector does not come back tries again only as the back-off allows, never
// waiting.
TEST_F(ReceiverTest, UnreadRecordsOfALostCollectorCountAsDroppedAndRetriesFollowTheBackoff) {
  threads_ = 1;
  start();
  // The client measures its back-off on this clock, which moves only through advance(), so the
  // attempts below fall at exact times however slowly the test runs.
  auto clock = std::make_shared<metrics::ManualClock>();
  ipc_spsc::client::Options options;
  options.clock = clock;
  auto client = ipc_spsc::client::Client::connect(address_, options);
  ASSERT_TRUE(client.has_value()) << client.error().to_error().chain();
  auto id = client->register_metric("db.unread");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(client->wait_registered().has_value());
  receiver_.reset();  // every queue is drained and removed with it
  // The queue's name has been removed, but the client's mapping stays valid until it is unmapped,
  // so these records are still accepted. They turn into drops when the loss is noticed.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(client->counter(*id, 1));  // into the queue nobody reads now
  ASSERT_TRUE(wait_until([&] { return !client->flush(); }));
  EXPECT_EQ(client->dropped_while_disconnected(), 10u);
  EXPECT_EQ(client->counter(*id, 1).outcome, ipc_spsc::client::Recorded::Outcome::disconnected);
  // The ten unread records plus the one just refused for lack of a connection.
  EXPECT_EQ(client->dropped_while_disconnected(), 11u);
  EXPECT_EQ(client->socket_fd(), -1);

  // The clock has not moved, so these calls return without trying to connect, and the recorded
  // reason is still the original loss.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(client->maintain());
  EXPECT_EQ(client->last_reconnect_failure(), "The collector closed the connection");
  EXPECT_EQ(client->failed_attempts(), 0u) << "no attempt before the first 100 ms";
  clock->advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(client->maintain());
  EXPECT_THAT(client->last_reconnect_failure(), testing::HasSubstr("ECONNREFUSED"));
  // The next attempt comes 200 ms later: a collector started meanwhile is found only then.
  start();
  // The delay has grown from 100 to 200 ms. At 199 ms the running collector is still not
  // contacted; the last millisecond makes the attempt due.
  clock->advance(std::chrono::milliseconds(199));
  EXPECT_FALSE(client->maintain());
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(wait_until([&] { return client->maintain(); }));
  EXPECT_EQ(client->reconnections(), 1u);
}

}  // namespace

namespace {

// Queue names are created exclusively, so an occupied name makes the connection fail. The client
// is told why and exits with 3, unlike the 2 for a wrong version.
TEST_F(ReceiverTest, FailedQueueCreationRefusesTheConnectionWithTheReasonAndStillConsumesItsNumber) {
  start();
  // An object of another owner, made after this collector cleared its queue path, occupies
  // the first name: without overwrite it is left alone.
  const std::string stale = queue_path_ + "-1";
  const int fd = ::shm_open(stale.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The counter belongs to the whole process and other tests may have raised it, so only the
  // difference is checked.
  const std::uint64_t refused_before = ipc_spsc::counters::REFUSED_QUEUES.load();
  ClientProcess refused(client_args({"--counters", "1"}));
  EXPECT_EQ(refused.wait_line("  -> The collector"),
            "  -> The collector could not create a queue for this connection: Unable to open a shared memory object at " +
                stale);
  EXPECT_EQ(refused.wait(), 3);
  EXPECT_EQ(ipc_spsc::counters::REFUSED_QUEUES.load(), refused_before + 1);
  ClientProcess next(client_args({"--counters", "1"}));
  // Number 1 was used up by the failed attempt, so the next client gets 2. If the number were
  // taken again, the occupied name would stop every later client as well.
  EXPECT_EQ(next.wait_line("queue "), "queue " + queue_path_ + "-2 100000 100");
  EXPECT_EQ(next.wait(), 0);
  EXPECT_TRUE(log_.contains("Unable to create a queue for client (unnamed): Unable to open a shared memory object at " +
                            stale + "\nCaused by:\n  -> EEXIST: File exists"));
  EXPECT_TRUE(wait_until([&] { return shm_objects(queue_path_) == std::vector<std::string>{stale.substr(1)}; }))
      << "the stale object is left alone, the served one removed";
}

}  // namespace

namespace {

// The queue is created as soon as the connection is accepted, before any Hello. A client that
// stays silent therefore holds a queue, but must not keep others from being served.
TEST_F(ReceiverTest, SilentClientKeepsItsQueueAndDelaysNobody) {
  start();
  auto silent = ipc_spsc::domain_socket::connect(address_);  // connects, never says Hello
  ASSERT_TRUE(silent.has_value());
  ASSERT_TRUE(wait_until([&] { return log_.contains("Created a queue '" + queue_path_ + "-1'"); }));
  ClientProcess other(client_args({"--prefix", "db.other", "--counters", "5"}));
  EXPECT_EQ(other.wait(), 0);
  ASSERT_TRUE(wait_until([&] { return received_at_least(5); }, std::chrono::seconds(60)));
  // Exactly one object may remain: the other client's queue has been removed after its exit, and
  // the silent one's is still there.
  EXPECT_TRUE(wait_until([&] { return shm_objects(queue_path_) == std::vector<std::string>{queue_path_.substr(1) + "-1"}; }))
      << "the silent client's queue stays while it is connected";
  // Closing the socket ends the handshake that was still waiting for a Hello. The collector meets
  // the end of the stream before any header, which the log reports as an early eof, and removes
  // the queue.
  silent->reset();
  EXPECT_TRUE(wait_until([&] { return shm_objects(queue_path_).empty(); }));
  EXPECT_TRUE(wait_until([&] {
    return log_.contains("Handshake with client (unnamed) error: Unable to receive `Hello` message\nCaused by:\n  -> "
                         "Unable to receive header of a message Hello\n  -> early eof");
  }));
}

}  // namespace
