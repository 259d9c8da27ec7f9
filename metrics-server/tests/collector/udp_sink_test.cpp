#include <metrics_server/collector/udp_sink.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"
#include "thread_census.h"

namespace us = velmard::udp_sink;
using boost::asio::ip::make_address;
using metrics::CollectedMetric;
using metrics::MetricKind;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A UDP socket on a loopback address that the test reads datagrams from.
class Listener {
 public:
  explicit Listener(const char* address = "127.0.0.1", std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    endpoint_ = us::Endpoint(make_address(address), ntohs(sa.sin_port));
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int buffer = 1 << 20;  // room for every datagram of a burst
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  }
  ~Listener() { ::close(fd_); }
  const us::Endpoint& endpoint() const { return endpoint_; }

  // The next datagram (empty after the 30 s time-out) and the address it came from.
  Bytes receive(std::string* from = nullptr) {
    Bytes buffer(65536);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (from) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
      *from = text;
    }
    return buffer;
  }
  // True when a datagram is waiting right now.
  bool has_datagram() {
    std::uint8_t byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

 private:
  int fd_ = -1;
  us::Endpoint endpoint_;
};

CollectedMetric metric(std::string name, MetricKind kind = MetricKind::counter(1)) {
  return {metrics::make_shared_name(name), kind};
}

// Splits a datagram into its frames' names (the layout is pinned by the golden test).
std::vector<std::string> frame_names(const Bytes& d) {
  std::vector<std::string> names;
  for (std::size_t at = 0; at + 4 <= d.size();) {
    const std::uint32_t n = (std::uint32_t{d[at]} << 24) | (d[at + 1] << 16) | (d[at + 2] << 8) | d[at + 3];
    std::uint64_t l = 0;
    for (int i = 7; i >= 0; --i) l = (l << 8) | d[at + 4 + static_cast<std::size_t>(i)];
    names.emplace_back(reinterpret_cast<const char*>(&d[at + 12]), l);
    at += 4 + n;
  }
  return names;
}

us::UdpSyncSink make_sink(const us::Endpoint& remote, std::size_t payload, std::size_t senders = 1,
                          metrics::ClockPtr clock = metrics::system_clock(),
                          std::chrono::milliseconds hand_over_wait = us::UdpSyncSink::kHandOverWait) {
  auto sink = us::UdpSyncSink::create(us::Endpoint(make_address("127.0.0.1"), 0), remote, payload, senders,
                                      std::move(clock), hand_over_wait);
  EXPECT_TRUE(sink) << sink.error().to_error().chain();
  return std::move(sink).value();
}

// Declared right after a test's LogCapture and before its sink: the sink goes first at the
// test's end, then this waits until the sink's detached sender threads have ended, so that
// none still logs into the capture when it goes.
struct SendersEnded {
  ~SendersEnded() {
    EXPECT_TRUE(velmard_test::wait_until([] { return velmard_test::threads_named("udp-snd-") == 0; }));
  }
};

TEST(UdpSink, FramesAreLengthPrefixedLittleEndianRecords) {
  Listener listener;
  auto sink = make_sink(listener.endpoint(), 1432);
  ASSERT_TRUE(sink.send(metric("ab.cd", MetricKind::counter(5))));
  ASSERT_TRUE(sink.send(metric("t", MetricKind::timing(metrics::Duration{1'500'000'000}))));
  ASSERT_TRUE(sink.flush());
  const Bytes expected = {0, 0, 0, 0x19, 5, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', '.', 'c', 'd', 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0,
                          0, 0, 0, 0x15, 1, 0, 0, 0, 0, 0, 0, 0, 't', 4, 0, 0, 0, 0x00, 0x2f, 0x68, 0x59, 0, 0, 0, 0};
  EXPECT_EQ(listener.receive(), expected);
}

TEST(UdpSink, FullPageLeavesAsOneDatagramAndTheOverflowStartsTheNext) {
  Listener listener;
  auto sink = make_sink(listener.endpoint(), 1024);
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) names.push_back("name.of.twenty.b" + std::to_string(1000 + i));  // 20 bytes
  for (const auto& n : names) ASSERT_TRUE(sink.send(metric(n)));
  const Bytes first = listener.receive();
  EXPECT_EQ(first.size(), 23u * 44u);
  EXPECT_EQ(frame_names(first), std::vector<std::string>(names.begin(), names.begin() + 23));
  EXPECT_EQ(sink.pending_frames(), 1u);
  ASSERT_TRUE(sink.flush());
  EXPECT_THAT(frame_names(listener.receive()), ElementsAre(names[23]));
}

TEST(UdpSink, PayloadLimitDecidesWhichRecordsCanBeSent) {
  Listener listener;
  constexpr std::size_t P = 1024;
  auto sink = make_sink(listener.endpoint(), P);
  ASSERT_TRUE(sink.send(metric("kept")));
  // A frame of P + 1 bytes is refused and leaves the page as it was.
  auto refused = sink.send(metric(std::string(P + 1 - 24, 'x')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, us::UdpSinkError::Kind::CantSend);
  EXPECT_EQ(refused.error().message(), "Max UDP payload size exceeded: 1025 > 1024");
  EXPECT_EQ(sink.pending_bytes(), 28u);
  // A name of P - 24 bytes fills a datagram on its own.
  const std::string exact(P - 24, 'y');
  ASSERT_TRUE(sink.send(metric(exact)));
  EXPECT_THAT(frame_names(listener.receive()), ElementsAre("kept"));
  ASSERT_TRUE(sink.send(metric("")));  // an empty name is a 24-byte frame
  const Bytes full = listener.receive();
  EXPECT_EQ(full.size(), P);
  EXPECT_THAT(frame_names(full), ElementsAre(exact));
  ASSERT_TRUE(sink.flush());
  EXPECT_EQ(listener.receive().size(), 24u);
}

TEST(UdpSink, EmptyFlushSendsNoDatagram) {
  Listener listener;
  velmard_test::LogCapture log;
  SendersEnded senders_ended;
  auto sink = make_sink(listener.endpoint(), 1432);
  ASSERT_TRUE(sink.flush());
  ASSERT_TRUE(velmard_test::wait_until([&] { return log.contains("Nothing to send"); }));
  ASSERT_TRUE(sink.send(metric("after.empty")));
  ASSERT_TRUE(sink.flush());
  EXPECT_THAT(frame_names(listener.receive()), ElementsAre("after.empty"));
}

TEST(UdpSink, SendersBindToTheGivenAddress) {
  Listener listener("127.0.0.2");
  auto sink = us::UdpSyncSink::create(us::Endpoint(make_address("127.0.0.2"), 0), listener.endpoint(), 1432, 2);
  ASSERT_TRUE(sink);
  ASSERT_TRUE(sink->send(metric("from.bound")));
  ASSERT_TRUE(sink->flush());
  std::string from;
  EXPECT_THAT(frame_names(listener.receive(&from)), ElementsAre("from.bound"));
  EXPECT_EQ(from, "127.0.0.2");
}

TEST(UdpSink, UnusableBindAddressFails) {
  // A documentation address is on no interface of this host, so no socket can bind it.
  auto sink = us::UdpSyncSink::create(us::Endpoint(make_address("192.0.2.1"), 0),
                                      us::Endpoint(make_address("127.0.0.1"), 9), 1432, 1);
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().to_error().chain(),
            "Unable to bind a UDP socket to the provided address: 192.0.2.1:0\nCaused by:\n"
            "  -> EADDRNOTAVAIL: Cannot assign requested address");
}

TEST(UdpSink, FailedSendsAreCountedLoggedOnceASecondAndTheSinkGoesOn) {
  velmard_test::LogCapture log;
  SendersEnded senders_ended;
  us::UDP_SEND_FAILURES = 0;
  // An IPv6 socket cannot send to an IPv4 address: every send fails without leaving the host.
  auto created = us::UdpSyncSink::create(us::Endpoint(make_address("::1"), 0),
                                         us::Endpoint(make_address("127.0.0.1"), 9), 1432, 1);
  ASSERT_TRUE(created) << created.error().to_error().chain();
  auto sink = std::move(created).value();
  for (int page = 0; page < 3; ++page) {
    ASSERT_TRUE(sink.send(metric("lost")));
    ASSERT_TRUE(sink.flush());
  }
  ASSERT_TRUE(velmard_test::wait_until([&] { return us::UDP_SEND_FAILURES.load() == 3; }));
  EXPECT_EQ(log.count("Unable to send a UDP packet: Unable to send a UDP frame (28 bytes) to 127.0.0.1:9\n"
                      "Caused by:\n  -> E"),
            1);
  us::UDP_SEND_FAILURES = 0;
}

// The aggregator restarts: while its port is closed the sends fail and are counted, and once
// it listens again the datagrams reach it without anything done to the sink.
TEST(UdpSink, SendingResumesByItselfOnceTheAggregatorIsBack) {
  velmard_test::LogCapture log;
  SendersEnded senders_ended;
  us::UDP_SEND_FAILURES = 0;
  auto aggregator = std::make_unique<Listener>();
  const us::Endpoint address = aggregator->endpoint();
  aggregator.reset();  // the port is closed now
  auto sink = make_sink(address, 1432);
  const auto send_page = [&] {
    (void)sink.send(metric("restart"));
    (void)sink.flush();
    return true;
  };
  ASSERT_TRUE(velmard_test::wait_until([&] { return send_page() && us::UDP_SEND_FAILURES.load() > 0; }));
  EXPECT_TRUE(velmard_test::wait_until([&] { return log.contains("ECONNREFUSED: Connection refused"); }));
  Listener back("127.0.0.1", address.port());
  ASSERT_TRUE(velmard_test::wait_until([&] { return send_page() && back.has_datagram(); }));
  EXPECT_EQ(frame_names(back.receive()), std::vector<std::string>{"restart"});
  us::UDP_SEND_FAILURES = 0;
}

TEST(UdpSink, BurstBeyondThePagePoolWaitsForTheSenderInsteadOfDropping) {
  Listener listener;
  velmard_test::LogCapture log;
  SendersEnded senders_ended;
  // A generous bound on the wait for a free page keeps this independent of the machine's load.
  auto created = us::UdpSyncSink::create(us::Endpoint(make_address("127.0.0.1"), 0), listener.endpoint(), 1024, 1,
                                         metrics::system_clock(), std::chrono::seconds(30));
  ASSERT_TRUE(created);
  auto sink = std::move(created).value();
  constexpr std::size_t kPages = 4 * (us::UdpSyncSink::kSparePages + 1);
  for (std::size_t i = 0; i < kPages * 23; ++i) ASSERT_TRUE(sink.send(metric("name.of.twenty.bytes")));
  ASSERT_TRUE(sink.flush());
  std::size_t frames = 0;
  while (frames < kPages * 23) {
    const Bytes datagram = listener.receive();
    if (datagram.empty()) break;  // nothing more within the time-out
    frames += frame_names(datagram).size();
  }
  EXPECT_EQ(frames, kPages * 23);
  EXPECT_EQ(log.count("Lost"), 0u);
}

TEST(UdpSink, HandOverWithoutFreePageDropsFramesAndSaysSoOncePerSecond) {
  Listener listener;
  velmard_test::LogCapture log;
  SendersEnded senders_ended;
  // No sender threads: pages only go out to the filled queue, never come back, and every
  // hand-over after the spare pages finds none; with no wait allowed the clock stays put.
  auto clock = std::make_shared<metrics::ManualClock>();
  auto sink = make_sink(listener.endpoint(), 1432, 0, clock, std::chrono::milliseconds(0));
  for (std::size_t i = 0; i < us::UdpSyncSink::kSparePages; ++i) {
    ASSERT_TRUE(sink.send(metric("queued")));
    ASSERT_TRUE(sink.flush());
  }
  EXPECT_EQ(log.count("Lost"), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sink.send(metric("dropped")));
  ASSERT_TRUE(sink.flush());
  EXPECT_EQ(sink.pending_frames(), 0u);
  ASSERT_TRUE(sink.send(metric("dropped")));
  ASSERT_TRUE(sink.flush());  // within the same second: counted, not logged
  clock->advance(std::chrono::milliseconds(999));
  ASSERT_TRUE(sink.flush());
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(sink.flush());
  EXPECT_THAT(log.messages(), ElementsAre("Lost 3 metrics: no free UDP page, the senders can't keep up",
                                          "Lost 1 metrics: no free UDP page, the senders can't keep up"));
  // A loss still waiting for its report when the sink goes is reported then.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(sink.send(metric("dropped")));
  ASSERT_TRUE(sink.flush());
  { auto gone = std::move(sink); }
  EXPECT_EQ(log.messages().back(), "Lost 2 metrics: no free UDP page, the senders can't keep up");
}

TEST(UdpSink, DroppingTheSinkEndsItsSenders) {
  Listener listener;
  {
    auto sink = make_sink(listener.endpoint(), 1432, 3);
    ASSERT_TRUE(velmard_test::wait_until([] { return velmard_test::threads_named("udp-snd-") == 3; }));
  }
  EXPECT_TRUE(velmard_test::wait_until([] { return velmard_test::threads_named("udp-snd-") == 0; }));
}

}  // namespace
