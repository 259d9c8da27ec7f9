// The Prometheus exposition of arbitrary input: the first line is a scraper's Accept header,
// the rest a metric name with tags (Graphite's tagged form). Deciding the format never fails,
// and whatever name the tag builder accepts is exposed in both formats as lines of the
// format's grammar: comments, and samples whose metric name and labels are valid and whose
// label values are escaped; every family is declared once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <metrics/tagged_name.h>

#include <metrics_server/aggregator/dataset/timer.h>
#include <metrics_server/backends/prometheus_exposition.h>
#include <metrics_server/backends/prometheus_series.h>

#include "fuzz_support.h"

namespace {

namespace prometheus = velmard::aggregator::backends::prometheus;
using velmard::aggregator::AggregatedTimestamp;

bool name_char(char c, bool first, bool colon) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
  return letter || (!first && c >= '0' && c <= '9');
}

// Reads a name of the exposition's grammar at `at`; false when there is none.
bool read_name(std::string_view line, std::size_t& at, bool colon) {
  const std::size_t start = at;
  while (at < line.size() && name_char(line[at], at == start, colon)) ++at;
  return at > start;
}

bool valid_sample(std::string_view line) {
  std::size_t at = 0;
  if (!read_name(line, at, true)) return false;
  if (at < line.size() && line[at] == '{') {
    ++at;
    while (at < line.size() && line[at] != '}') {
      const std::size_t label = at;
      if (!read_name(line, at, false) || line.substr(label, 2) == "__") return false;
      if (line.substr(at, 2) != "=\"") return false;
      at += 2;
      for (; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\n') return false;
        if (line[at] == '\\') {
          if (++at >= line.size() || (line[at] != '\\' && line[at] != '"' && line[at] != 'n')) return false;
        }
      }
      if (at >= line.size()) return false;
      ++at;  // the closing quote
      if (at < line.size() && line[at] == ',') ++at;
    }
    if (at >= line.size()) return false;
    ++at;
  }
  return at < line.size() && line[at] == ' ' && at + 1 < line.size();
}

void check(const std::string& text) {
  std::set<std::string> types;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    FUZZ_CHECK(end != std::string::npos);
    const std::string_view line(text.data() + start, end - start);
    if (line.starts_with("# TYPE ")) {
      const std::string_view rest = line.substr(7);
      FUZZ_CHECK(types.insert(std::string(rest.substr(0, rest.find(' ')))).second);
    } else if (!line.starts_with("# HELP ") && line != "# EOF") {
      FUZZ_CHECK(valid_sample(line));
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmard::fuzz::quiet();
  const std::string_view input = velmard::fuzz::as_text(data, size);
  const std::size_t newline = input.find('\n');
  const std::string_view accept = input.substr(0, newline);
  FUZZ_CHECK(prometheus::negotiate(accept) == prometheus::negotiate(accept));
  if (newline == std::string_view::npos) return 0;

  metrics::TaggedNameBuilder builder;
  const auto canonical = builder.canonicalize(input.substr(newline + 1));
  if (!canonical) return 0;
  const auto name = metrics::make_shared_name(*canonical);
  velmard::aggregator::dataset::Timer timer(velmard::aggregator::dataset::HdrHistogram(1, 2, 3));
  timer.record(1'500'000);
  AggregatedTimestamp snapshot{{{name, velmard::aggregator::CounterValue{1}},
                                {name, velmard::aggregator::GaugeValue{2}},
                                {name, *timer.aggregate({0.5, 0.99}, true)}},
                               10};
  for (const bool cumulative : {false, true}) {
    prometheus::SeriesOptions options;
    options.cumulative = cumulative;
    options.counter_totals = cumulative;
    options.timers = velmard::aggregator::backends::TimerExposure::Both;
    options.bounds = std::make_shared<const std::vector<std::uint64_t>>(std::vector<std::uint64_t>{1'000'000, 2'000'000});
    options.constant_tags = {{"host", "db\"1\\"}};
    prometheus::SeriesBook book(options);
    const std::vector<prometheus::Block> blocks{book.prepare(snapshot, 5)};
    check(prometheus::render(blocks, prometheus::Format::Text));
    check(prometheus::render(blocks, prometheus::Format::OpenMetrics));
  }
  (void)prometheus::take_folded_names();
  return 0;
}
