// The client library against a scripted collector: addresses, handshake outcomes, time-outs,
// registration bytes, records reaching a real queue, and peer address texts.

#include <ipc_spsc/client.h>
#include <ipc_spsc/domain_socket.h>
#include <ipc_spsc/nb_io.h>
#include <mc_ring_buffer/consumer.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "log_capture.h"

namespace {

using ipc_spsc::client::Client;
using ipc_spsc::domain_socket::Address;
namespace nb = ipc_spsc::protocol::nb;
namespace protocol = ipc_spsc::protocol;
// Bound for steps that should succeed promptly, so a hang becomes a test failure. Tests about
// time-outs pass their own short limits (20 to 100 ms) instead.
constexpr auto kWait = std::chrono::seconds(30);

// Abstract socket names and queue names are visible to other processes, so the pid separates test
// processes running at once, the counter separates calls within one process, and the random part
// guards against leftovers from an earlier process with the same pid. The result holds no slash
// unless `what` does; callers put "/" in front for a queue name.
std::string unique(const std::string& what) {
  static std::atomic<int> n{0};
  return "velmard-ct-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" +
         std::to_string(std::random_device{}() % 100000);
}

// A listening socket at the abstract `name`; `addr`/`length` receive its address.
int listen_abstract(const std::string& name, sockaddr_un& addr, socklen_t& length) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // Byte 0 of sun_path stays NUL: that is what marks the address as abstract, so the name starts
  // at byte 1.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // An abstract name has no terminator; the length alone ends it. For "abc" this is the field's
  // offset plus 4. Passing sizeof addr would make the trailing zero bytes part of the name, and
  // clients would not find it.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), length), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// A collector stand-in: accepts `connections` connections, one after another, on a thread and
// runs `script` on each with its number (0 first).
class ScriptedCollector {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns and waits in the backlog until accepted. What `script` captures by
  // reference must outlive this object, since the script runs until the destructor has joined the
  // thread.
  ScriptedCollector(Address address, std::function<void(int, int)> script, int connections = 1)
      : address_(std::move(address)) {
    sockaddr_un addr{};
    socklen_t length = 0;
    fd_ = listen_abstract(address_.name, addr, length);
    thread_ = std::thread([this, connections, script = std::move(script)] {
      for (int i = 0; i < connections; ++i) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        // Also the way out when the destructor shuts the listener down before the expected
        // connections have come.
        if (conn < 0) return;
        // The connection is closed as soon as the script returns, which the client sees as the
        // collector going away. A script that needs the client to stay connected has to block.
        script(conn, i);
        ::close(conn);
      }
    });
  }
  explicit ScriptedCollector(std::function<void(int)> script)
      : ScriptedCollector(Address::abstract_name(unique("sock")), [script](int fd, int) { script(fd); }) {}
  // The shutdown wakes a thread blocked in accept, which close alone would not do. Closing comes
  // after the join so that the descriptor number cannot be reused while the thread still accepts
  // on it. The join also waits for a running script, so the test must let the script end first, by
  // hanging up or setting its flag.
  ~ScriptedCollector() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const Address& address() const { return address_; }

 private:
  Address address_;
  int fd_ = -1;
  std::thread thread_;
};

// A queue of `length` records whose name is announced in the reply; removed with the owner.
struct ScriptedQueue {
  // Must stay declared before `queue`, whose initialiser reads it.
  std::string name = fmt::format("/{}", unique("queue"));
  metrics::Result<mc_ring_buffer::MmappedConsumer, mc_ring_buffer::spsc::Error> queue =
      mc_ring_buffer::create_queue(name, 64, 4, false, 0600);
  // Repeats the numbers given to create_queue above; change them together, or the client is told
  // of a queue with another shape.
  protocol::Reply reply() const { return protocol::QueueCreated{name, 64, 4}; }
};

// Takes the client's opening message, which has to be read before a reply makes sense. Reading it
// also matters for scripts that then just close: on Linux, closing a Unix stream with unread input
// resets the peer, which would then report a reset instead of an early end of stream. A failed
// ASSERT leaves only this function; the calling script carries on.
void expect_hello(int fd) {
  auto hello = nb::receive_blocking<protocol::Hello>(fd, kWait);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->version, 2u);
}

// The leading "@" is a marker, not part of the name: parse strips it and to_string puts it back. A
// lone "@" therefore gives an abstract address with an empty name, while text without "@" is kept
// whole as a path.
TEST(AddressTest, ParsesAndShowsBothKinds) {
  const struct {
    const char* text;
    bool abstract;
    const char* name;
  } cases[] = {{"@metrics-collector", true, "metrics-collector"}, {"/run/velmard.sock", false, "/run/velmard.sock"},
               {"relative.sock", false, "relative.sock"}, {"@", true, ""}};
  for (const auto& c : cases) {
    const Address a = Address::parse(c.text);
    EXPECT_EQ(a.abstract, c.abstract) << c.text;
    EXPECT_EQ(a.name, c.name) << c.text;
    EXPECT_EQ(a.to_string(), c.text);
  }
}

TEST(ClientTest, HandshakeFailuresSayWhy) {
  const struct {
    const char* what;
    std::function<void(int)> script;
    // Compared as a prefix of the error chain, so a case can leave out the system-dependent causes
    // at its end.
    std::string chain;
  } cases[] = {
      {"wrong version",
       [](int fd) {
         expect_hello(fd);
         ASSERT_TRUE(nb::send_blocking(fd, protocol::Reply{protocol::WrongVersion{}}, kWait).has_value());
       },
       "The collector supports protocol version 2 only"},
      {"closed without reply (no queue for this client)", [](int fd) { expect_hello(fd); },
       "The collector refused the connection\nCaused by:\n  -> The collector closed the connection without a "
       "`Reply`: it could not make a queue for this process (no space or no permission in /dev/shm, or too many "
       "clients; its log says which)\n  -> Unable to receive header of a message Reply\n  -> Unable to read data "
       "from the reader\n  -> early eof"},
      {"refused with a reason",
       [](int fd) {
         expect_hello(fd);
         ASSERT_TRUE(nb::send_blocking(fd, protocol::Reply{protocol::Refused{"no room"}}, kWait).has_value());
       },
       "The collector refused the connection\nCaused by:\n  -> no room"},
      {"reply cut short",
       [](int fd) {
         expect_hello(fd);
         // The header 0, 0, 0, 12 announces a body of 12 bytes, but only one byte of it follows
         // before the script returns and the connection closes. The client thus gets past the
         // header and fails in the body.
         const std::uint8_t partial[] = {0, 0, 0, 12, 0};
         // Written raw, because send_blocking would frame a complete message.
         ASSERT_TRUE(nb::write_all(fd, partial, kWait).has_value());
       },
       "Unable to receive the collector's `Reply`\nCaused by:\n  -> Unable to receive body of a message Reply (size "
       "12)"},
      {"queue that does not exist",
       [](int fd) {
         expect_hello(fd);
         // The reply itself is well formed; only the queue it names was never created, so the
         // failure comes after the handshake, when the client opens the queue.
         const protocol::Reply reply{protocol::QueueCreated{fmt::format("/{}", unique("missing")), 10, 2}};
         ASSERT_TRUE(nb::send_blocking(fd, reply, kWait).has_value());
       },
       "Unable to open the queue announced by the collector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedCollector collector(c.script);
    auto client = Client::connect(collector.address());
    ASSERT_FALSE(client.has_value());
    EXPECT_THAT(client.error().to_error().chain(), testing::StartsWith(c.chain));
  }
}

TEST(ClientTest, SilentCollectorTimesOut) {
  ScriptedCollector collector([&](int fd) {
    expect_hello(fd);
    // Keeps the connection open without answering. Returning here would close it, and the client
    // would report an early end of stream instead of a time-out. The read ends when the failed
    // connect drops the client's socket.
    std::uint8_t byte;
    (void)nb::read_exact(fd, std::span(&byte, 1), kWait);  // until the client hangs up
  });
  ipc_spsc::client::Options options;
  // Bounds the wait for the reply that never comes, and so the length of this test.
  options.timeout = std::chrono::milliseconds(50);
  auto client = Client::connect(collector.address(), options);
  ASSERT_FALSE(client.has_value());
  EXPECT_THAT(client.error().to_error().chain(), testing::EndsWith("Timeout expired"));
}

TEST(ClientTest, WaitingForRegistrationsTimesOutWhileTheCollectorDoesNotRead) {
  const std::string name = fmt::format("/{}", unique("queue"));
  auto queue = mc_ring_buffer::create_queue(name, 16, 4, false, 0600);
  ASSERT_TRUE(queue.has_value()) << queue.error().to_error().chain();
  // Declared before the collector, whose thread reads it until joined.
  std::atomic<bool> release{false};
  ScriptedCollector collector([&](int fd) {
    expect_hello(fd);
    ASSERT_TRUE(nb::send_blocking(fd, protocol::Reply{protocol::QueueCreated{name, 16, 4}}, kWait).has_value());
    velmard_test::wait_until([&] { return release.load(); });  // reads nothing meanwhile
  });
  auto client = Client::connect(collector.address());
  ASSERT_TRUE(client.has_value()) << client.error().to_error().chain();
  ASSERT_TRUE(client->register_metric("db.unread").has_value());
  auto waited = client->wait_registered(std::chrono::milliseconds(20));
  // Set before the assertions: a failing ASSERT returns from the test, and the collector's
  // destructor would then join a script still waiting for this flag.
  release = true;
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().to_error().chain(),
            "Unable to wait for the collector to read the registrations\nCaused by:\n  -> Timeout expired");
}

// The name is fresh and unbound. Connecting to an unbound abstract name gives ECONNREFUSED,
// whereas a missing socket file would give ENOENT. The pattern leaves the end of the name open
// because `unique` varies it.
TEST(ClientTest, NobodyListening) {
  auto client = Client::connect(Address::abstract_name(unique("nobody")));
  ASSERT_FALSE(client.has_value());
  EXPECT_THAT(client.error().to_error().chain(),
              testing::MatchesRegex("Unable to connect to the collector\nCaused by:\n  -> Unable to connect to a unix "
                                    "domain socket at @velmard-ct-nobody-.*\n  -> ECONNREFUSED: Connection refused"));
}

TEST(ClientTest, RegistersAndWritesIntoTheAnnouncedQueue) {
  const std::string name = fmt::format("/{}", unique("queue"));
  auto queue = mc_ring_buffer::create_queue(name, 16, 4, false, 0600);
  ASSERT_TRUE(queue.has_value()) << queue.error().to_error().chain();
  // One whole frame for "db.x": 4 bytes of body length, 8 of name length, 4 of name and 8 of id,
  // 24 in all.
  std::vector<std::uint8_t> meta_frame(4 + 8 + 4 + 8);
  std::atomic<bool> meta_read{false};
  ScriptedCollector collector([&](int fd) {
    expect_hello(fd);
    ASSERT_TRUE(nb::send_blocking(fd, protocol::Reply{protocol::QueueCreated{name, 16, 4}}, kWait).has_value());
    ASSERT_TRUE(nb::read_exact(fd, meta_frame, kWait).has_value());
    // Set after the frame is complete, so a thread that sees the flag may read `meta_frame`.
    meta_read = true;
  });
  auto client = Client::connect(collector.address());
  ASSERT_TRUE(client.has_value()) << client.error().to_error().chain();
  EXPECT_EQ(client->queue().name, name);
  auto id = client->register_metric("db.x");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(client->wait_registered().has_value());  // the collector has read the Meta
  // An empty socket only shows that the bytes were taken. The flag additionally orders the
  // script's writes to `meta_frame` before the reads below.
  ASSERT_TRUE(velmard_test::wait_until([&] { return meta_read.load(); }));
  // The body length 20 (8 + 4 + 8) is big-endian, while the name length 4 is a little-endian
  // 64-bit number. These 16 bytes are the frame up to the id.
  const std::vector<std::uint8_t> expected = {0, 0, 0, 20, 4, 0, 0, 0, 0, 0, 0, 0, 'd', 'b', '.', 'x'};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), meta_frame.begin()));
  std::uint64_t sent_id = 0;
  // The id follows at offset 4 + 8 + 4 = 16. It is copied rather than cast because the buffer
  // promises no alignment for a 64-bit read.
  std::memcpy(&sent_id, meta_frame.data() + 16, 8);
  EXPECT_EQ(sent_id, metrics::MetricId::from_name("db.x").value);

  // Two records stay below the queue's batch of 4, so the consumer must see nothing until
  // something publishes them.
  EXPECT_TRUE(client->counter(*id, 5));
  EXPECT_TRUE(client->timing(*id, metrics::Duration{9}));
  auto& consumer = queue->consumer();
  EXPECT_TRUE(consumer.is_empty()) << "nothing is visible before a batch is full or flushed";
  ASSERT_TRUE(client->wait_registered().has_value());
  EXPECT_FALSE(consumer.is_empty()) << "waiting publishes what was held back before it sleeps";
  client->flush();
  std::vector<metrics::Metric> got;
  while (consumer.pop_in_place_raw([&](const metrics::Metric& m) { got.push_back(m); })) {
  }
  EXPECT_EQ(got, (std::vector<metrics::Metric>{{*id, metrics::MetricKind::counter(5)},
                                               {*id, metrics::MetricKind::timing({9})}}));
}

// Reads Meta frames until `count` have arrived; every one must decode (the stream is in step).
std::vector<std::string> receive_names(int fd, std::size_t count) {
  std::vector<std::string> names;
  while (names.size() < count) {
    auto meta = nb::receive_blocking<metrics::Meta>(fd, kWait);
    if (!meta) {
      ADD_FAILURE() << meta.error().to_error().chain();
      // After a frame that does not decode, the position in the stream is unknown, so reading on
      // would give noise. The short list then also fails the caller's comparison.
      break;
    }
    EXPECT_EQ(meta->id, metrics::MetricId::from_name(meta->name));
    names.push_back(meta->name);
  }
  return names;
}

// Moves the client's upkeep on until it is connected. The clock moves past the longest
// back-off only when an attempt has failed, so that an attempt under way never times out on
// a loaded machine.
bool maintain_until_connected(Client& client, metrics::ManualClock& clock) {
  // Taken before the first maintain call, so that a failure inside that call shows up as a change.
  std::uint64_t failed = client.failed_attempts();
  // No back-off is longer than kMost, so whichever delay is running has now expired and the next
  // maintain may try at once.
  clock.advance(ipc_spsc::client::Backoff::kMost);
  return velmard_test::wait_until([&] {
    if (client.maintain()) return true;
    if (client.failed_attempts() != failed) {
      failed = client.failed_attempts();
      // The failure started a new back-off, and the manual clock moves only when told to; without
      // this step the client would never try again.
      clock.advance(ipc_spsc::client::Backoff::kMost);
    }
    return false;
  });
}

TEST(ClientTest, StartedBeforeTheCollectorItCountsWhatItDropsAndConnectsInItsUpkeep) {
  const Address address = Address::abstract_name(unique("later"));
  // Shared with the client. Time stands still unless the test advances it, which makes the attempt
  // counts below exact.
  auto clock = std::make_shared<metrics::ManualClock>();
  ipc_spsc::client::Options options;
  options.clock = clock;
  Client client = Client::start(address, options);
  EXPECT_FALSE(client.connected());
  // `start` makes one attempt itself and returns a usable client even though it failed.
  EXPECT_EQ(client.failed_attempts(), 1u);
  EXPECT_THAT(client.last_reconnect_failure(), testing::HasSubstr("ECONNREFUSED"));
  auto id = client.register_metric("db.early");
  ASSERT_TRUE(id.has_value()) << "a name is kept while no collector is there";
  EXPECT_EQ(client.counter(*id, 1).outcome, ipc_spsc::client::Recorded::Outcome::disconnected);
  EXPECT_EQ(client.dropped_while_disconnected(), 1u);
  // Exactly the first back-off delay, so the next maintain makes the second attempt.
  clock->advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(client.maintain());
  EXPECT_EQ(client.failed_attempts(), 2u) << "each attempt in the upkeep that finds nobody counts";

  ScriptedQueue queue;
  ASSERT_TRUE(queue.queue.has_value());
  std::vector<std::string> names;
  ScriptedCollector collector(address, [&](int fd, int) {
    expect_hello(fd);
    ASSERT_TRUE(nb::send_blocking(fd, queue.reply(), kWait).has_value());
    names = receive_names(fd, 1);
    // Holds the connection open while the test records and flushes.
    std::uint8_t byte;
    (void)nb::read_exact(fd, std::span(&byte, 1), kWait);  // until the client hangs up
  });
  ASSERT_TRUE(maintain_until_connected(client, *clock));
  EXPECT_EQ(client.queue().name, queue.name);
  EXPECT_TRUE(client.counter(*id, 7));
  // A single record does not fill a batch; without the flush the queue would look empty.
  client.flush();
  std::vector<metrics::Metric> got;
  while (queue.queue->consumer().pop_in_place_raw([&](const metrics::Metric& m) { got.push_back(m); })) {
  }
  // Only the 7 arrives: the 1 recorded while disconnected was dropped and counted, not kept for
  // later.
  EXPECT_EQ(got, (std::vector<metrics::Metric>{{*id, metrics::MetricKind::counter(7)}}));
  { Client gone = std::move(client); }  // hangs up: the collector's script ends
  EXPECT_EQ(names, std::vector<std::string>{"db.early"});
}

TEST(ClientTest, AFullBacklogBoundsTheConnectAndTheUpkeepNeverWaitsForIt) {
  const Address address = Address::abstract_name(unique("backlog"));
  sockaddr_un addr{};
  socklen_t length = 0;
  const int listener = listen_abstract(address.name, addr, length);
  // A second listen on the same socket shrinks the backlog from 8, so that few connections fill
  // it.
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<metrics::OwnedFd> fillers;  // connections the listener never accepts
  for (;;) {
    // Non-blocking, so a full backlog answers EAGAIN at once; a blocking connect would hang here,
    // as nobody accepts yet.
    metrics::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    fillers.push_back(std::move(fd));
  }
  auto clock = std::make_shared<metrics::ManualClock>();
  ipc_spsc::client::Options options;
  options.timeout = std::chrono::milliseconds(100);
  options.clock = clock;
  // The same full backlog seen by a connect that may wait: it gives up after the 100 ms set above.
  auto strict = Client::connect(address, options);
  ASSERT_FALSE(strict.has_value());
  EXPECT_THAT(strict.error().to_error().chain(),
              testing::EndsWith("EAGAIN: Resource temporarily unavailable"));
  Client client = Client::start(address, options);
  EXPECT_FALSE(client.connected());
  // Ten seconds is the longest back-off, so each round has an attempt due: one from `start` plus
  // five here makes the 6 expected below.
  for (int i = 0; i < 5; ++i) {
    clock->advance(std::chrono::seconds(10));
    EXPECT_FALSE(client.maintain());
  }
  EXPECT_EQ(client.failed_attempts(), 6u);
  EXPECT_THAT(client.last_reconnect_failure(), testing::HasSubstr("EAGAIN"));

  // The collector catches up: it takes the waiting connections, then serves the client.
  ScriptedQueue queue;
  ASSERT_TRUE(queue.queue.has_value());
  std::atomic<bool> served{false};
  std::thread collector([&] {
    // Pending connections are accepted in the order they were made, so these accepts use up the
    // fillers and the next one gets the client.
    for (std::size_t i = 0; i < fillers.size(); ++i) ::close(::accept(listener, nullptr, nullptr));
    const int fd = ::accept(listener, nullptr, nullptr);
    expect_hello(fd);
    ASSERT_TRUE(nb::send_blocking(fd, queue.reply(), kWait).has_value());
    served = true;
    ::close(fd);
  });
  const bool connected = maintain_until_connected(client, *clock);
  // Joined before the final check, because destroying a joinable thread would terminate the
  // process.
  collector.join();
  ::close(listener);
  EXPECT_TRUE(connected && served.load());
}

TEST(ClientTest, AMetaTheCollectorDoesNotTakeWholeEndsTheConnectionAndTheNextOneIsInStep) {
  // One queue for each connection, so the queue's name tells which connection the client is on.
  ScriptedQueue first_queue, second_queue;
  ASSERT_TRUE(first_queue.queue.has_value() && second_queue.queue.has_value());
  // Large names fill the socket's buffer after comparatively few registrations.
  const std::string filler(8000, 'n');
  std::atomic<bool> first_ended{false};
  // Zero means not known yet; the second script waits for a real count before it reads.
  std::atomic<std::size_t> expected{0};
  std::vector<std::string> names;
  // Optional so that the test can destroy it, and so join its thread, before reading `names`.
  std::optional<ScriptedCollector> collector;
  collector.emplace(
      Address::abstract_name(unique("stall")),
      [&](int fd, int index) {
        expect_hello(fd);
        ASSERT_TRUE(nb::send_blocking(fd, (index == 0 ? first_queue : second_queue).reply(), kWait).has_value());
        if (index == 0) {
          velmard_test::wait_until([&] { return first_ended.load(); });  // reads nothing meanwhile
          return;
        }
        velmard_test::wait_until([&] { return expected.load() > 0; });
        names = receive_names(fd, expected.load());
      },
      2);
  auto clock = std::make_shared<metrics::ManualClock>();
  ipc_spsc::client::Options options;
  options.timeout = std::chrono::milliseconds(50);
  options.clock = clock;
  auto client = Client::connect(collector->address(), options);
  ASSERT_TRUE(client.has_value()) << client.error().to_error().chain();
  std::vector<std::string> registered;
  // The cap keeps the loop finite should the socket never fill; the assertion after the loop then
  // reports it.
  while (client->connected() && registered.size() < 10000) {
    // The number goes in front because ids ignore the last byte of long names: with a number at
    // the end, names differing only in their last digit would collide.
    registered.push_back(std::to_string(registered.size()) + "." + filler);
    // Succeeds even for the name that times out. That name is kept for the next connection, and
    // the loss shows only in connected(), which ends the loop.
    ASSERT_TRUE(client->register_metric(registered.back()).has_value());
  }
  // Lets the first script return, so the collector can accept the second connection. It precedes
  // the assertion so that a failure does not leave the script waiting.
  first_ended = true;
  ASSERT_FALSE(client->connected()) << "the socket never filled";
  EXPECT_THAT(client->last_reconnect_failure(),
              testing::StartsWith("Unable to send a `Meta` message\nCaused by:\n  -> Timeout expired"));
  // Counted before it is registered, so the script goes on reading after the names announced again
  // and also takes this one.
  registered.push_back("db.after");
  expected = registered.size();
  ASSERT_TRUE(maintain_until_connected(*client, *clock));
  EXPECT_EQ(client->queue().name, second_queue.name);
  EXPECT_EQ(client->reconnections(), 1u);
  ASSERT_TRUE(client->register_metric("db.after").has_value());
  EXPECT_TRUE(client->wait_registered(kWait).has_value());
  // Joins the collector thread, after which `names` is complete and no longer written.
  collector.reset();
  EXPECT_EQ(names, registered) << "every name once, in order, each frame whole";
}

TEST(ClientTest, RefusesASecondNameWithAnIdItAlreadyHolds) {
  Client client = Client::start(Address::abstract_name(unique("nobody")));
  // 17 bytes long, the shortest length at which the id leaves out the last byte. No collector is
  // needed, as the client compares against the names it holds itself.
  ASSERT_TRUE(client.register_metric("db.queries.reads1").has_value());
  ASSERT_TRUE(client.register_metric("db.queries.reads1").has_value()) << "the same name again is no collision";
  // Confirms the premise: if the id function changed, the test would fail here and not at the
  // refusal.
  ASSERT_EQ(metrics::MetricId::from_name("db.queries.reads1"), metrics::MetricId::from_name("db.queries.reads2"));
  auto second = client.register_metric("db.queries.reads2");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, ipc_spsc::client::Error::Kind::Collision);
  EXPECT_EQ(second.error().to_error().chain(),
            fmt::format("The metric name \"db.queries.reads2\" has the id {} of the name \"db.queries.reads1\" "
                        "registered before; ids ignore the last byte of names of 17 bytes or more, so one of them "
                        "must change",
                        metrics::MetricId::from_name("db.queries.reads1").value));
  EXPECT_TRUE(client.register_metric("db.queries.reads").has_value()) << "16 bytes: every byte counts";
}

TEST(ClientTest, RefusesANameTheCollectorWouldEndTheConnectionFor) {
  // A Meta larger than the collector takes would end every connection that announces it.
  Client client = Client::start(Address::abstract_name(unique("nobody")));
  // The body also holds the 8-byte name length and the 8-byte id, so this name fills it to exactly
  // kMaxBodySize. One byte more is refused below.
  const std::string longest(ipc_spsc::protocol::kMaxBodySize - 16, 'x');
  EXPECT_TRUE(client.register_metric(longest).has_value());
  auto refused = client.register_metric("y" + longest);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_error().chain(),
            fmt::format("Unable to send a `Meta` message\nCaused by:\n  -> The name is {} bytes long; the collector "
                        "takes `Meta` messages of at most {} bytes",
                        longest.size() + 1, ipc_spsc::protocol::kMaxBodySize));
}

TEST(PeerTextTest, ShowsHowTheClientSocketIsBound) {
  ipc_spsc::domain_socket::Address server = Address::abstract_name(unique("peer"));
  sockaddr_un addr{};
  socklen_t length = 0;
  const int listener = listen_abstract(server.name, addr, length);

  const std::string path = fmt::format("/tmp/{}.sock", unique("client"));
  const struct {
    const char* what;
    // Runs before the connect, because the accepted side reports the address the client had bound;
    // binding nothing leaves it unnamed.
    std::function<void(int)> bind_client;
    std::string text;
  } cases[] = {
      {"unnamed", [](int) {}, "(unnamed)"},
      {"abstract",
       [](int fd) {
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::memcpy(a.sun_path + 1, "me", 2);
         // The 3 counts the leading NUL and the two bytes of "me".
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), offsetof(sockaddr_un, sun_path) + 3), 0);
       },
       "\"me\" (abstract)"},
      {"pathname",
       [&](int fd) {
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::strcpy(a.sun_path, path.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
       },
       "\"" + path + "\" (pathname)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    c.bind_client(client);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), length), 0);
    const int accepted = ::accept(listener, nullptr, nullptr);
    EXPECT_EQ(ipc_spsc::domain_socket::peer_text(accepted), c.text);
    ::close(accepted);
    ::close(client);
  }
  ::unlink(path.c_str());
  ::close(listener);
}

}  // namespace

namespace {

// Each call returns the current delay and prepares the next. Doubling 6400 would give 12800, so
// the eighth delay is cut to 10000 and stays there.
TEST(BackoffTest, DoublesFrom100MillisecondsAndStaysAt10Seconds) {
  ipc_spsc::client::Backoff backoff;
  std::vector<long> delays;
  for (int i = 0; i < 10; ++i) delays.push_back(static_cast<long>(backoff.next().count()));
  EXPECT_EQ(delays, (std::vector<long>{100, 200, 400, 800, 1600, 3200, 6400, 10000, 10000, 10000}));
}

}  // namespace
