/*
 * Turns statsd datagrams into updates of the shared Aggregator. A datagram is cut into lines, a
 * line is parsed into samples and its name interned in the handler's own holder; counters and
 * timings are then gathered in PendingMetrics, while gauges and set members go straight to the
 * Aggregator. The handlers of one input share the Aggregator and a StatsdBadLineLog, but each has
 * its own parser, names and pending metrics, so a handler belongs to a single thread.
 */
#include "statsd_input.h"

#include <metrics/log.h>

#include <metrics_server/aggregator/aggregator.h>

namespace velmard::aggregator {
StatsdBadLineLog::StatsdBadLineLog(std::shared_ptr<Aggregator> aggregator, metrics::ClockPtr clock,
                                   std::chrono::nanoseconds interval)
    : aggregator_(std::move(aggregator)), limiter_(interval, std::move(clock)) {}

// The count is raised outside the rate limit, so it includes the lines whose message is
// suppressed.
void StatsdBadLineLog::refused(std::string_view line, statsd::LineError error) {
  aggregator_->count_statsd_bad_line();
  METRICS_LOG_LIMITED(limiter_, spdlog::level::warn, "Dropped a bad statsd line ({}): {}", statsd::describe(error),
                      statsd::quote_line(line));
}

// `aggregator` is copied rather than moved into aggregator_, since the initialisers after it still
// read its bounds and feeds. The parser is told to leave UTF-8 to its caller, which makes the
// check in on_line mandatory.
StatsdHandler::StatsdHandler(std::shared_ptr<Aggregator> aggregator, std::shared_ptr<StatsdBadLineLog> bad_lines)
    : aggregator_(aggregator),
      bad_lines_(std::move(bad_lines)),
      parser_(static_cast<std::size_t>(aggregator->bounds().max_name_length), statsd::NameCheck::LeftToCaller,
              aggregator->bounds().tags),
      names_(aggregator),
      feed_(open_feed(aggregator->feeds())),
      pending_(aggregator) {}

void StatsdHandler::on_datagram(std::span<const std::byte> datagram) {
  const std::string_view text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
  // The datagram's metrics are counted once, after its last line.
  std::uint64_t applied = 0;
  statsd::for_each_line(text, [this, &applied](std::string_view line) { applied += on_line(line); });
  pending_.count_received(applied);
  names_.sweep_if_due();
}

// Samples are applied only once the whole line has parsed, so "a:1:x|c" changes no metric, not
// even by its good first value.
std::size_t StatsdHandler::on_line(std::string_view line) {
  auto parsed = parser_.parse(line);
  if (!parsed) {
    // Lines beyond the tag bounds are counted with the other bounds, not as malformed.
    if (parsed.error() == statsd::LineError::TooManyTags || parsed.error() == statsd::LineError::TagTooLong) {
      aggregator_->count_dropped_tags();
    } else {
      bad_lines_->refused(line, parsed.error());
    }
    return 0;
  }
  // The holder checks the name's UTF-8 at its first sight.
  const auto tagged = names_.holder().intern_tagged_if_utf8(parsed->name);
  if (!tagged) {
    bad_lines_->refused(line, statsd::LineError::NameNotUtf8);
    return 0;
  }
  const metrics::HashedName name = tagged->name;
  for (const statsd::Sample& sample : parsed->samples) {
    switch (sample.kind) {
      using K = statsd::SampleKind;
      case K::Counter: pending_.add_counter(*tagged, sample.value); break;
      case K::Gauge: aggregator_->record(name, metrics::MetricKind::gauge(sample.value)); break;
      case K::GaugeAdd: aggregator_->record(name, metrics::MetricKind::gauge_add(sample.value)); break;
      case K::GaugeSub: aggregator_->record(name, metrics::MetricKind::gauge_sub(sample.value)); break;
      case K::Timing: pending_.add_timer(*tagged, sample.value, sample.count); break;
      case K::SetMember: aggregator_->record_set_member(name, sample.value); break;
    }
  }
  // Values are counted, not lines: "a:1:2|c" adds 2 to the received count.
  return parsed->samples.size();
}

metrics::Result<std::vector<metrics::JoinHandle>, udp_input::SetReceiveTimeoutError> spawn_statsd_receivers(
    std::vector<udp_input::UdpSocket> sockets, TerminationFlag terminate, std::shared_ptr<Aggregator> aggregator,
    std::size_t receive_buffer) {
  // Both reports are turned on before a thread exists, so they cover the first datagram too.
  aggregator->report_statsd_bad_lines();
  aggregator->losses().enable(Loss::SetMembersDropped);
  auto bad_lines = std::make_shared<StatsdBadLineLog>(aggregator);
  const ReceiveGroupOptions options{"statsd source", kMaxStatsdDatagram, 16, receive_buffer, aggregator};
  // The factory holds references to this function's locals, so it must not be called after the
  // return.
  return spawn_receive_group(std::move(sockets), options, std::move(terminate),
                             [&] { return std::make_unique<StatsdHandler>(aggregator, bad_lines); });
}

// An empty result means that the receivers were started, not that they have finished.
metrics::Result<void, udp_input::SetReceiveTimeoutError> process_statsd(
    std::vector<udp_input::UdpSocket> sockets, TerminationFlag terminate, std::shared_ptr<Aggregator> aggregator,
    std::size_t receive_buffer) {
  auto threads = spawn_statsd_receivers(std::move(sockets), std::move(terminate), std::move(aggregator),
                                        receive_buffer);
  if (!threads) return metrics::Err(std::move(threads).error());
  { std::vector<metrics::JoinHandle> detached = std::move(*threads); }  // nobody waits for them
  return {};
}

}  // namespace velmard::aggregator
