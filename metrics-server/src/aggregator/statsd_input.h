#pragma once
// The aggregator's statsd text input: receive threads named "statsd source" on the
// `statsd_listen_address` (one socket each, see udp_receive_group.h), each splitting its
// datagrams into lines, parsing them (statsd_parser.h) and handing the samples to the shared
// Aggregator, the same one the binary input feeds.
//
// Each thread owns its parser and its names holder, so a line costs one hash of its name and,
// once the name is known, no allocation. Refused lines are counted in the Aggregator
// ("_velmard.aggregator.statsd_bad_lines") and reported through one StatsdBadLineLog shared
// by the threads. Hot path: StatsdHandler::on_datagram.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <metrics/clock.h>
#include <metrics/rate_limited_log.h>
#include <metrics/result.h>
#include <metrics/thread.h>

#include <metrics_server/aggregator/feeds.h>
#include <metrics_server/aggregator/pending_metrics.h>
#include <metrics_server/aggregator/statsd_parser.h>
#include <metrics_server/aggregator/udp_input.h>
#include <metrics_server/aggregator/udp_receive_group.h>
#include <metrics_server/daemon/roles.h>

namespace velmard::aggregator {

class Aggregator;

// A statsd datagram may use the whole of the largest UDP payload.
inline constexpr std::size_t kMaxStatsdDatagram = 65536;
// Refused lines are logged at most once per this interval.
inline constexpr std::chrono::seconds kBadLineLogInterval{1};

// Counts refused lines in the Aggregator and logs them rate-limited (metrics/rate_limited_log.h):
// the first refused line is logged at once, quoted with its reason; further ones only once the
// interval has passed since the last message, which then also says how many were suppressed.
// Thread-safe: shared by the receive threads of one input.
class StatsdBadLineLog {
 public:
  explicit StatsdBadLineLog(std::shared_ptr<Aggregator> aggregator,
                            metrics::ClockPtr clock = metrics::system_clock(),
                            std::chrono::nanoseconds interval = kBadLineLogInterval);

  void refused(std::string_view line, statsd::LineError error);

 private:
  std::shared_ptr<Aggregator> aggregator_;
  metrics::RateLimitedLog limiter_;
};

// What one receive thread does with a statsd datagram.
class StatsdHandler final : public DatagramHandler {
 public:
  StatsdHandler(std::shared_ptr<Aggregator> aggregator, std::shared_ptr<StatsdBadLineLog> bad_lines);
  // Counters are summed per name and timer values held back until the next flush
  // (on_batch_end when due, on_quiet); the other kinds go to the aggregator at once, in order.
  void on_datagram(std::span<const std::byte> datagram) override;
  void on_batch_end() override { pending_.flush_if_due(); }
  void on_quiet() override { pending_.flush(); }
  void on_idle() override { names_.sweep_if_due(); }

 private:
  // Applies one line; the metrics it held (0 for a refused line), for the datagram's count.
  std::size_t on_line(std::string_view line);

  std::shared_ptr<Aggregator> aggregator_;
  std::shared_ptr<StatsdBadLineLog> bad_lines_;
  statsd::StatsdParser parser_;
  ReceiverNames names_;
  Feeds::Feed feed_;  // until the thread has flushed its last datagrams
  PendingMetrics pending_;  // goes first, flushing before the feed closes
};

// Starts one "statsd source" thread per socket (tests keep the threads; the aggregator task
// detaches them with process_statsd) and turns on the bad-line count in the snapshots. If a
// thread cannot be created the process stops with "Unable to spawn a UDP source processor".
// `receive_buffer`: the bytes each socket's receive buffer is asked to hold.
metrics::Result<std::vector<metrics::JoinHandle>, udp_input::SetReceiveTimeoutError> spawn_statsd_receivers(
    std::vector<udp_input::UdpSocket> sockets, TerminationFlag terminate, std::shared_ptr<Aggregator> aggregator,
    std::size_t receive_buffer = udp_input::kDefaultReceiveBuffer);
metrics::Result<void, udp_input::SetReceiveTimeoutError> process_statsd(
    std::vector<udp_input::UdpSocket> sockets, TerminationFlag terminate, std::shared_ptr<Aggregator> aggregator,
    std::size_t receive_buffer = udp_input::kDefaultReceiveBuffer);

}  // namespace velmard::aggregator
