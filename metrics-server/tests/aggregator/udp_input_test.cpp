/*
 * Sends real datagrams over loopback to a running UDP receiver thread and checks what reaches the
 * aggregator, its loss counts and the log. The fixture binds a socket, hands it to the thread and
 * shares the stop flag and the aggregator with it; a test then encodes metrics into frames, sends
 * them and waits for the received count before it reads the dataset. That wait is what orders the
 * checks after the receiver's work. Stopping means raising the flag and getting a blocked receive
 * to return. The tests without the fixture cover address parsing, a refused time-out and failing
 * reads.
 */
#include <metrics_server/aggregator/udp_input.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <metrics/datagram.h>
#include <metrics_server/aggregator/aggregator.h>

#include "log_capture.h"

namespace {

using namespace std::chrono_literals;
using metrics::CollectedMetric;
using metrics::MetricKind;
using velmard::aggregator::Aggregator;
using velmard::aggregator::Loss;
using velmard::udp_input::UdpSocket;
using velmard_test::LogCapture;
using velmard_test::wait_until;

using Bytes = std::vector<std::byte>;

// Lays the frames end to end in one buffer, which goes out as a single datagram. The span is built
// after the resize because growing the vector may move its bytes.
Bytes frames(const std::vector<CollectedMetric>& metrics) {
  Bytes out;
  for (const auto& m : metrics) {
    const std::size_t at = out.size();
    out.resize(at + metrics::datagram::frame_size(m));
    metrics::datagram::encode_frame(m, std::span(out).subspan(at));
  }
  return out;
}

CollectedMetric metric(const std::string& name, MetricKind kind) { return {metrics::make_shared_name(name), kind}; }

// A receiver on a loopback port with a sender pointed at it.
class UdpStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel choose a free port, so no fixed port has to be unused.
    auto socket = UdpSocket::bind("127.0.0.1:0");
    ASSERT_TRUE(socket) << socket.error();
    // Read here because the socket is moved into the receiver thread below.
    port_ = socket->local_port();
    ASSERT_NE(port_, 0);
    auto thread = velmard::udp_input::spawn_udp_receiver(std::move(*socket), flag_, aggregator_);
    ASSERT_TRUE(thread) << thread.error().to_error().chain();
    thread_ = std::move(*thread);
    sender_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender_, 0);
  }
  // stop() comes first because its wake-up datagram goes out through sender_. If the test has
  // already stopped the thread, the handle is no longer joinable and stop() returns at once.
  void TearDown() override {
    stop();
    if (sender_ >= 0) ::close(sender_);
  }

  void send(const Bytes& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::sendto(sender_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(datagram.size()));
  }
  // n is the running total since SetUp, not the size of the last datagram. Waiting for >= and then
  // comparing with == makes a surplus metric fail instead of passing unnoticed.
  bool received(std::uint64_t n) {
    return wait_until([&] { return aggregator_->metrics_received() >= n; }) && aggregator_->metrics_received() == n;
  }
  // Sets the flag and waits (bounded) for the thread to end; `wake` sends an empty datagram
  // so that the thread need not wait for its receive time-out.
  bool stop(bool wake = true) {
    // Raised before the wake-up datagram, so that a receive ended by it finds the flag already
    // set.
    flag_->store(true);
    if (!thread_.joinable()) return true;
    if (wake) send({});
    std::atomic<bool> joined{false};
    // The join runs in a helper thread so that its completion can be polled with a time limit.
    std::thread joiner([&] {
      thread_.join();
      joined = true;
    });
    const bool ended = wait_until([&] { return joined.load(); });
    // Needed on either outcome: the helper refers to the local `joined`, and destroying a
    // std::thread that is still joinable terminates the process.
    joiner.join();
    return ended;
  }

  LogCapture logs_{spdlog::level::info};
  std::shared_ptr<Aggregator> aggregator_ = Aggregator::with_gauge_lifetime({50}, 300s);
  velmard::TerminationFlag flag_ = std::make_shared<std::atomic<bool>>(false);
  metrics::JoinHandle thread_;
  std::uint16_t port_ = 0;
  // -1 until SetUp has opened it, so TearDown closes nothing when SetUp stopped early.
  int sender_ = -1;
};

TEST_F(UdpStreamTest, DispatchesEveryFrameInOrder) {
  // Gauge g is set to 1 and then to 3 in one datagram, so a final value of 3 shows that the frames
  // were applied front to back.
  send(frames({metric("g", MetricKind::gauge(1)), metric("c", MetricKind::counter(2)),
               metric("g", MetricKind::gauge(3))}));
  ASSERT_TRUE(received(3));
  EXPECT_EQ(aggregator_->dataset().gauge_value("g"), 3u) << "the last frame is applied last";
  EXPECT_EQ(aggregator_->dataset().counter_value("c"), 2u);
  send(frames({metric("t", MetricKind::timing({1'500'000'000}))}));
  ASSERT_TRUE(received(4));
  EXPECT_EQ(aggregator_->dataset().timer_histogram("t")->total_count(), 1u);
  EXPECT_TRUE(logs_.messages().empty());
}

// Of the five frames in the datagram four are accepted, and two sends give the 8 received. The two
// counter spellings add 1 + 2 per datagram, which makes 6, and the frame with the malformed tag is
// counted under `tags` once per datagram, which makes 2.
TEST_F(UdpStreamTest, TaggedNamesAreMadeCanonicalAndBadTagsAreDroppedAndCounted) {
  const auto datagram = frames({metric("m;b=2;a=1", MetricKind::counter(1)), metric("m;a=1;b=2", MetricKind::counter(2)),
                                metric("m;b=2;a=1", MetricKind::gauge(5)), metric("bad;novalue", MetricKind::counter(4)),
                                metric("m;b=2;a=1", MetricKind::timing({7}))});
  send(datagram);
  send(datagram);  // the second time every name is known, its form too
  ASSERT_TRUE(received(8));
  EXPECT_EQ(aggregator_->dataset().counter_value("m;a=1;b=2"), 6u) << "both spellings are one series";
  EXPECT_EQ(aggregator_->dataset().gauge_value("m;a=1;b=2"), 5u);
  EXPECT_EQ(aggregator_->dataset().timer_histogram("m;a=1;b=2")->total_count(), 2u);
  EXPECT_FALSE(aggregator_->dataset().counter_value("m;b=2;a=1"));
  EXPECT_FALSE(aggregator_->dataset().counter_value("bad;novalue"));
  EXPECT_EQ(aggregator_->bound_counts().tags, 2u);
}

TEST_F(UdpStreamTest, ARefusedRecordIsCountedAndTheRestOfItsDatagramTaken) {
  // The middle frame is well formed but carries kind tag 7. Its length can still be read, so the
  // receiver can step over it to "after"; the two good records and "next" make the 3 received.
  Bytes bad = frames({metric("ok", MetricKind::counter(1)), metric("bad", MetricKind{7, 1}),
                      metric("after", MetricKind::counter(1))});
  send(bad);
  send(frames({metric("next", MetricKind::counter(5))}));
  ASSERT_TRUE(received(3));
  EXPECT_EQ(aggregator_->dataset().counter_value("ok"), 1u);
  EXPECT_EQ(aggregator_->dataset().counter_value("after"), 1u);
  EXPECT_EQ(aggregator_->dataset().counter_value("next"), 5u);
  // A record with an unknown kind and a record that cannot be framed go to separate loss counters.
  EXPECT_EQ(aggregator_->losses().load(Loss::InvalidKindRecords), 1u);
  EXPECT_EQ(aggregator_->losses().load(Loss::UndecodableRecords), 0u);
  EXPECT_EQ(logs_.messages(), std::vector<std::string>{
                                  "Failed to deserialize incoming metric: invalid metric kind tag 7, expected 0 to 4 "
                                  "(1 record(s) of the datagram refused, the others taken)"});
}

TEST_F(UdpStreamTest, CutDatagramDoesNotReachIntoTheNextOne) {
  // The second frame claims more bytes than the datagram holds.
  Bytes cut = frames({metric("ok", MetricKind::counter(1)), metric("cut", MetricKind::counter(1))});
  // Takes 10 bytes off the end of the second frame and leaves the first one whole, so "ok" and
  // "whole" are the two metrics received.
  cut.resize(cut.size() - 10);
  send(cut);
  send(frames({metric("whole", MetricKind::counter(2))}));
  ASSERT_TRUE(received(2));
  EXPECT_EQ(aggregator_->dataset().counter_value("whole"), 2u) << "framing starts afresh with every datagram";
  EXPECT_FALSE(aggregator_->dataset().counter_value("cut"));
  EXPECT_EQ(logs_.count("Failed to deserialize incoming metric: frame of 23 bytes runs past the end"), 1u);
  EXPECT_EQ(aggregator_->losses().load(Loss::UndecodableRecords), 1u) << "the cut tail";
}

TEST_F(UdpStreamTest, TinyDatagramIsIgnoredSilently) {
  send(Bytes(3, std::byte{0}));
  // Doubles as a marker: one thread reads the socket in order, so once this metric is counted the
  // tiny datagram has been dealt with and the empty log is conclusive.
  send(frames({metric("after", MetricKind::counter(1))}));
  ASSERT_TRUE(received(1));
  EXPECT_TRUE(logs_.messages().empty());
}

TEST_F(UdpStreamTest, NamesAreInternedAcrossDatagrams) {
  send(frames({metric("shared", MetricKind::counter(1))}));
  send(frames({metric("shared", MetricKind::gauge(1))}));
  ASSERT_TRUE(received(2));
  const auto counter_key = aggregator_->dataset().counter_key("shared");
  ASSERT_TRUE(counter_key);
  // Compares addresses, not text: the counter and the gauge must hold the very same name object
  // although it came in two datagrams.
  EXPECT_EQ(counter_key.get(), aggregator_->dataset().gauge_key("shared").get());
}

// An orderly stop hands over what the system still holds for the socket, then the thread
// ends and the aggregator's feed goes with it.
TEST_F(UdpStreamTest, DatagramsQueuedWhenTheFlagRisesAreStillDispatched) {
  // The running receiver accounts for the one feed held; it must be back to 0 after the thread has
  // ended.
  EXPECT_EQ(aggregator_->feeds()->held(), 1u);
  flag_->store(true);
  send(frames({metric("late", MetricKind::counter(1))}));
  send(frames({metric("late", MetricKind::counter(2))}));
  // No wake-up is sent because the two late datagrams already end a blocked receive. After the
  // join the count is final, so it is read without waiting.
  EXPECT_TRUE(stop(/*wake=*/false));
  EXPECT_EQ(aggregator_->metrics_received(), 2u);
  EXPECT_EQ(aggregator_->feeds()->held(), 0u);
}

TEST_F(UdpStreamTest, StopsAtTheReceiveTimeoutWithoutTraffic) {
  send(frames({metric("x", MetricKind::counter(1))}));
  ASSERT_TRUE(received(1));
  EXPECT_TRUE(stop(/*wake=*/false)) << "the 2 s receive time-out lets the thread see the flag";
}

TEST(UdpStreamSetup, RefusedTimeoutIsReportedWithTheSystemError) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::vector<UdpSocket> sockets;
  // A default-constructed socket has no usable descriptor, so setting its time-out fails with
  // EBADF. process_udp runs in this thread and the flag is never raised, so the call returns here
  // because of that failure.
  sockets.emplace_back();
  const auto result = velmard::udp_input::process_udp(std::move(sockets), flag, Aggregator::with_gauge_lifetime({}, 1s));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Unable to set a read timeout");
  EXPECT_EQ(result.error().to_error().chain(), "Unable to set a read timeout\nCaused by:\n  -> EBADF: Bad file descriptor");
}

TEST(UdpStreamErrors, ReadErrorsAreLoggedAndTheThreadCarriesOn) {
  // An unconnected stream socket fails every read with ENOTCONN.
  LogCapture logs(spdlog::level::info);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const int stream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stream, 0);
  auto thread = velmard::udp_input::spawn_udp_receiver(UdpSocket(stream), flag,
                                                        Aggregator::with_gauge_lifetime({}, 1s));
  ASSERT_TRUE(thread);
  const std::string warning = "Unable to read data from the UDP socket: ENOTCONN: Transport endpoint is not connected";
  // The thread reads again after a failure; the repeats are counted, at most one line a second.
  EXPECT_TRUE(wait_until([&] { return logs.count(warning + " (") >= 1; }));
  flag->store(true);
  EXPECT_TRUE(thread->join());
  const auto messages = logs.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), warning);
  for (const auto& message : messages) {
    // The warning text has no regex metacharacters and can be used as a pattern directly. The
    // suffix is optional because the first line has no count.
    EXPECT_THAT(message, ::testing::MatchesRegex(warning + "( \\([0-9]+ similar messages? suppressed\\))?"));
  }
}

TEST(UdpStreamSetup, BindAcceptsIpv4AndIpv6AndRejectsOtherText) {
  auto v4 = UdpSocket::bind("127.0.0.1:0");
  ASSERT_TRUE(v4);
  EXPECT_NE(v4->local_port(), 0);
  auto v6 = UdpSocket::bind("[::1]:0");
  if (v6) {
    EXPECT_NE(v6->local_port(), 0);
  } else {
    // A host without IPv6 loopback is accepted, but just with the two errors that say so.
    EXPECT_TRUE(v6.error() == EADDRNOTAVAIL || v6.error() == EAFNOSUPPORT) << v6.error();
  }
  // Host names are not resolved, the port is required and at most 65535, IPv6 needs its brackets,
  // and trailing text such as "5x" is refused. Each of these gives EINVAL.
  for (const char* text : {"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "localhost:1", "[::1]", "::1:5", "1.2.3.4:5x"}) {
    auto bad = UdpSocket::bind(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error(), EINVAL) << text;
  }
  // v4 is still open and holds the port, which is what makes this second bind fail.
  const auto taken = UdpSocket::bind("127.0.0.1:" + std::to_string(v4->local_port()));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), EADDRINUSE);
}

}  // namespace
