// Datagrams of the statsd text input: split into lines and parsed as the receive threads do.
// Every accepted line must name a non-empty, bounded, valid UTF-8 series and carry samples.
// The parser that leaves the name's UTF-8 check to its caller must agree with the one that
// checks it, and parse's shortcut for plain lines with the general path.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <metrics/utf8.h>

#include <metrics_server/aggregator/statsd_parser.h>

namespace statsd = velmard::aggregator::statsd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static statsd::StatsdParser parser;
  // The receive threads' parser, which leaves the name's UTF-8 to their names holder: with that
  // check added it refuses the same lines for the same reasons and accepts the same samples.
  static statsd::StatsdParser unchecked(statsd::kMaxNameLength, statsd::NameCheck::LeftToCaller);
  // parse's shortcut for plain lines must agree with the general path.
  static statsd::StatsdParser general;
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  statsd::for_each_line(datagram, [](std::string_view line) {
    auto parsed = parser.parse(line);
    auto other = unchecked.parse(line);
    if (other && !metrics::is_valid_utf8(other->name)) other = metrics::Err(statsd::LineError::NameNotUtf8);
    if (parsed.has_value() != other.has_value()) std::abort();
    if (!parsed && parsed.error() != other.error()) std::abort();
    if (parsed && (parsed->name != other->name || !std::equal(parsed->samples.begin(), parsed->samples.end(),
                                                              other->samples.begin(), other->samples.end()))) {
      std::abort();
    }
    auto slow = general.parse_general(line);
    if (parsed.has_value() != slow.has_value()) std::abort();
    if (!parsed && parsed.error() != slow.error()) std::abort();
    if (parsed && (parsed->name != slow->name || !std::equal(parsed->samples.begin(), parsed->samples.end(),
                                                             slow->samples.begin(), slow->samples.end()))) {
      std::abort();
    }
    if (!parsed) {
      (void)statsd::describe(parsed.error());
      (void)statsd::quote_line(line);
      return;
    }
    const std::string_view name = parsed->name;
    if (name.empty() || name.size() > statsd::kMaxNameLength) std::abort();
    if (!metrics::is_valid_utf8(name)) std::abort();
    if (parsed->samples.empty()) std::abort();
    for (const auto& sample : parsed->samples) {
      if (sample.count == 0 || sample.count > statsd::kMaxTimingCount) std::abort();
    }
  });
  return 0;
}
