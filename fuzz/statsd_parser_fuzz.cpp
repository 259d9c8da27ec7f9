// Datagrams of the statsd text input: split into lines and parsed as the receive threads do.
// Every accepted line must name a non-empty, bounded, valid UTF-8 series and carry samples.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <metrics/utf8.h>

#include <velmard/aggregator/statsd_parser.h>

namespace statsd = velmard::aggregator::statsd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static statsd::StatsdParser parser;
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  statsd::for_each_line(datagram, [](std::string_view line) {
    auto parsed = parser.parse(line);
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
