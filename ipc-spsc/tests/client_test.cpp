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
#include <random>
#include <thread>

#include <fmt/format.h>

#include "log_capture.h"

namespace {

using ipc_spsc::client::Client;
using ipc_spsc::domain_socket::Address;
namespace nb = ipc_spsc::protocol::nb;
namespace protocol = ipc_spsc::protocol;
// Bound on each blocking send and receive in the scripts, so that a lost message ends in a failed
// check instead of a hang.
constexpr auto kWait = std::chrono::seconds(30);

// The process id, a per-process counter and a random number keep names apart between calls, test
// processes running side by side and later runs. The fixed prefix matters too: NobodyListening
// matches it in its expected error text.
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
  // The copy starts at the second byte: the zero left in the first one marks the name as abstract.
  // Nothing checks the size here, so a name may have at most 107 bytes.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length ends exactly at the last byte of the name. In an abstract address every byte
  // counted by the length belongs to the name, so passing the size of the whole struct would bind
  // a different, zero-padded name.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), length), 0);
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// A collector stand-in: accepts one connection on a thread and runs `script` on it.
class ScriptedCollector {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns, even if the thread has not reached accept yet.
  explicit ScriptedCollector(std::function<void(int)> script) : address_(Address::abstract_name(unique("sock"))) {
    sockaddr_un addr{};
    socklen_t length = 0;
    fd_ = listen_abstract(address_.name, addr, length);
    thread_ = std::thread([this, script = std::move(script)] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the listener down before a client has come; the script
      // is then skipped.
      if (conn < 0) return;
      script(conn);
      ::close(conn);
    });
  }
  // The shutdown wakes a thread still blocked in accept, and the descriptor is closed only after
  // the join, so the thread never uses a closed one. A script that is already running is not
  // interrupted: it has to end by itself, for example because its client hung up.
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

// A failed ASSERT returns from this helper only; the calling script goes on with its next step.
void expect_hello(int fd) {
  auto hello = nb::receive_blocking<protocol::Hello>(fd, kWait);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->version, 2u);
}

TEST(AddressTest, ParsesAndShowsBothKinds) {
  // A leading @ selects the abstract kind and is dropped from the name, and to_string puts it
  // back. Any other text is a path, relative or not, and a lone @ gives an abstract address with
  // an empty name.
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
    std::string chain;
  } cases[] = {
      {"wrong version",
       [](int fd) {
         expect_hello(fd);
         ASSERT_TRUE(nb::send_blocking(fd, protocol::Reply{protocol::WrongVersion{}}, kWait).has_value());
       },
       "The collector supports protocol version 2 only"},
      {"closed without reply", [](int fd) { expect_hello(fd); },
       "Unable to receive the collector's `Reply`\nCaused by:\n  -> Unable to receive header of a message Reply\n  -> "
       "Unable to read data from the reader\n  -> early eof"},
      {"queue that does not exist",
       [](int fd) {
         expect_hello(fd);
         // The reply itself is well formed, but no queue was created under this name, so the
         // handshake gets past the reply and fails on opening the queue.
         const protocol::Reply reply{protocol::QueueCreated{fmt::format("/{}", unique("missing")), 10, 2}};
         ASSERT_TRUE(nb::send_blocking(fd, reply, kWait).has_value());
       },
       "Unable to open the queue announced by the collector"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh collector for each case, since one accepts a single connection.
    ScriptedCollector collector(c.script);
    auto client = Client::connect(collector.address());
    ASSERT_FALSE(client.has_value());
    // Only the start of the chain is compared, which leaves the deeper causes open where a case
    // does not list them.
    EXPECT_THAT(client.error().to_error().chain(), testing::StartsWith(c.chain));
  }
}

TEST(ClientTest, SilentCollectorTimesOut) {
  ScriptedCollector collector([&](int fd) {
    expect_hello(fd);
    std::uint8_t byte;
    (void)nb::read_exact(fd, std::span(&byte, 1), kWait);  // until the client hangs up
  });
  ipc_spsc::client::Options options;
  // Far shorter than the 30 seconds the script keeps the connection open, so the client meets its
  // own limit and not an early eof.
  options.timeout = std::chrono::milliseconds(50);
  auto client = Client::connect(collector.address(), options);
  ASSERT_FALSE(client.has_value());
  EXPECT_THAT(client.error().to_error().chain(), testing::EndsWith("Timeout expired"));
}

TEST(ClientTest, WaitingForRegistrationsTimesOutWhileTheCollectorDoesNotRead) {
  const std::string name = fmt::format("/{}", unique("queue"));
  // The queue has to exist before the handshake, because the client opens it when the reply
  // announces it. The reply repeats the same name and the numbers 16 and 4.
  auto queue = mc_ring_buffer::create_queue(name, 16, 4, false, 0600);
  ASSERT_TRUE(queue.has_value()) << queue.error().to_error().chain();
  // Declared before the collector, so it is destroyed after the collector's destructor has joined
  // the thread that reads it.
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
  // Set before the assertions: a failing ASSERT leaves the test at once, and the collector's
  // destructor then joins a script that waits for this flag.
  release = true;
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().to_error().chain(),
            "Unable to wait for the collector to read the registrations\nCaused by:\n  -> Timeout expired");
}

TEST(ClientTest, NobodyListening) {
  // Connecting to an abstract name that nobody has bound is refused; a missing socket file would
  // give ENOENT instead.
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
  // Room for exactly one registration of "db.x": 4 bytes of frame length, 8 of name length, 4 of
  // name and 8 of id, 24 in all.
  std::vector<std::uint8_t> meta_frame(4 + 8 + 4 + 8);
  std::atomic<bool> meta_read{false};
  ScriptedCollector collector([&](int fd) {
    expect_hello(fd);
    ASSERT_TRUE(nb::send_blocking(fd, protocol::Reply{protocol::QueueCreated{name, 16, 4}}, kWait).has_value());
    ASSERT_TRUE(nb::read_exact(fd, meta_frame, kWait).has_value());
    // Set only once the frame is complete; the test thread looks at the buffer after seeing the
    // flag, so the two never touch it together.
    meta_read = true;
  });
  auto client = Client::connect(collector.address());
  ASSERT_TRUE(client.has_value()) << client.error().to_error().chain();
  EXPECT_EQ(client->queue().name, name);
  auto id = client->register_metric("db.x");
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(client->wait_registered().has_value());  // the collector has read the Meta
  // The bytes may have left the socket a moment before the script sets its flag, so the wait above
  // is not enough to read the buffer.
  ASSERT_TRUE(velmard_test::wait_until([&] { return meta_read.load(); }));
  // The frame length is big-endian and counts what follows it: 8 + 4 + 8 = 20. The name length
  // after it is little-endian. These 16 bytes stop before the id, which is checked separately.
  const std::vector<std::uint8_t> expected = {0, 0, 0, 20, 4, 0, 0, 0, 0, 0, 0, 0, 'd', 'b', '.', 'x'};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), meta_frame.begin()));
  std::uint64_t sent_id = 0;
  std::memcpy(&sent_id, meta_frame.data() + 16, 8);
  EXPECT_EQ(sent_id, metrics::MetricId::from_name("db.x").value);

  // Two records stay below the batch of 4, so they are held back on the producer's side.
  EXPECT_TRUE(client->counter(*id, 5));
  EXPECT_TRUE(client->timing(*id, metrics::Duration{9}));
  auto& consumer = queue->consumer();
  EXPECT_TRUE(consumer.is_empty()) << "nothing is visible before a batch is full or flushed";
  // The script may have returned and closed its connection by now; with no registration
  // outstanding the wait must still succeed.
  ASSERT_TRUE(client->wait_registered().has_value());
  EXPECT_FALSE(consumer.is_empty()) << "waiting publishes what was held back before it sleeps";
  client->flush();
  std::vector<metrics::Metric> got;
  while (consumer.pop_in_place_raw([&](const metrics::Metric& m) { got.push_back(m); })) {
  }
  EXPECT_EQ(got, (std::vector<metrics::Metric>{{*id, metrics::MetricKind::counter(5)},
                                               {*id, metrics::MetricKind::timing({9})}}));
}

TEST(PeerTextTest, ShowsHowTheClientSocketIsBound) {
  ipc_spsc::domain_socket::Address server = Address::abstract_name(unique("peer"));
  sockaddr_un addr{};
  socklen_t length = 0;
  const int listener = listen_abstract(server.name, addr, length);

  const std::string path = fmt::format("/tmp/{}.sock", unique("client"));
  const struct {
    const char* what;
    std::function<void(int)> bind_client;
    std::string text;
  } cases[] = {
      {"unnamed", [](int) {}, "(unnamed)"},
      {"abstract",
       [](int fd) {
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::memcpy(a.sun_path + 1, "me", 2);
         // The 3 stands for the leading zero byte and the two letters of the name.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), offsetof(sockaddr_un, sun_path) + 3), 0);
       },
       "\"me\" (abstract)"},
      {"pathname",
       [&](int fd) {
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::strcpy(a.sun_path, path.c_str());
         // The full struct size works for a path, because the name ends at the terminating zero
         // that strcpy wrote.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
       },
       "\"" + path + "\" (pathname)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    c.bind_client(client);
    // One thread can play both sides: the connection completes in the listener's backlog before
    // accept is called.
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

TEST(BackoffTest, DoublesFrom100MillisecondsAndStaysAt10Seconds) {
  ipc_spsc::client::Backoff backoff;
  std::vector<long> delays;
  for (int i = 0; i < 10; ++i) delays.push_back(static_cast<long>(backoff.next().count()));
  // Each call returns the current delay and then moves on: 100 doubled six times is 6400, and the
  // next doubling, 12800, is cut to 10000.
  EXPECT_EQ(delays, (std::vector<long>{100, 200, 400, 800, 1600, 3200, 6400, 10000, 10000, 10000}));
}

}  // namespace
