/*
 * Turns blocks of prepared series into one exposition body. A Format, which negotiate can pick
 * from an Accept header, decides the dialect for both content_type and render. render first groups
 * the series of all blocks by family name, then gives each family to a FamilyWriter, which writes
 * its header and after it the samples in block order. The grouping holds pointers and views into
 * the blocks, so the blocks must stay alive and unchanged until render returns. Quantile labels
 * and histogram bounds in seconds both go through format_quantile, so they never carry an
 * exponent.
 */
#include "prometheus_exposition.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <metrics/tagged_name.h>

namespace velmard::aggregator::backends::prometheus {
namespace {

using Out = std::back_insert_iterator<std::string>;

// Answers for ASCII without asking ICU; beyond it the Unicode category decides, so digits, letter
// numbers and other numbers of any script count.
bool is_numeric(UChar32 c) {
  if (c >= '0' && c <= '9') return true;
  if (c < 0x80) return false;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_name_char(UChar32 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

// Appends the exposition form of `name`. One "_" per character (scalar value) that does not
// match [a-zA-Z0-9_:]; a malformed UTF-8 sequence counts as one character.
void append_metric_name(std::string& out, std::string_view name) {
  if (name.empty()) {
    out += '_';
    return;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  bool first = true;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves i past the whole character, or past a malformed sequence, for which it sets c
    // negative. So i grows on every turn and the loop ends.
    U8_NEXT(bytes, i, length, c);
    // A digit is refused only in first place. "9lives.é" becomes "_lives__": the 9 leads, the dot
    // is outside the set, and the two bytes of é give a single underscore.
    const bool keep = c >= 0 && is_name_char(c) && !(first && is_numeric(c));
    if (keep) {
      out.append(name.data() + start, static_cast<std::size_t>(i - start));
    } else {
      out += '_';
    }
    first = false;
  }
}


constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kOpenMetricsType = "application/openmetrics-text; version=1.0.0; charset=utf-8";

// The result is a view into the caller's text, not a copy.
std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The four-iterator std::equal compares lengths too, so a mere prefix does not match. Only ASCII
// letters are folded, whatever the locale.
bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// One media range of an Accept header: its type and its q (1 when absent, -1 when unusable).
struct MediaRange {
  std::string_view type;
  double q = 1;
};

// The returned type is a view into `range`, so it lives no longer than the header text. Parameters
// are taken one after another, and one without "=" is skipped.
MediaRange read_media_range(std::string_view range) noexcept {
  MediaRange out;
  const auto semicolon = range.find(';');
  out.type = trim(range.substr(0, semicolon));
  std::string_view params = semicolon == std::string_view::npos ? std::string_view() : range.substr(semicolon + 1);
  while (!params.empty()) {
    const auto next = params.find(';');
    const std::string_view param = trim(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    const auto equals = param.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trim(param.substr(0, equals)), value = trim(param.substr(equals + 1));
    if (equal_ignoring_case(key, "q")) {
      double q = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
      // The number must fill the whole value: "0.5" gives 0.5, while "0.5x" or an empty value
      // gives -1.
      out.q = ec == std::errc() && end == value.data() + value.size() ? q : -1;
    } else if (equal_ignoring_case(key, "version") && equal_ignoring_case(out.type, "application/openmetrics-text") &&
               value != "1.0.0" && value != "0.0.1") {
      out.q = -1;
    }
  }
  return out;
}

// The quantiles of a summary, ascending, each once: the median, the maximum (as 1) and the
// configured ones, whose values equal the median's at 0.5 and the maximum's at 1.
std::vector<QuantileValue> summary_quantiles(const PreparedSeries& series) {
  std::vector<QuantileValue> out;
  out.reserve(series.quantiles.size() + 2);
  // The median and the maximum go in first, so a configured 0.5 or 1 is dropped as a duplicate.
  // Configured 0.99 and 0.5 come out as 0.5, 0.99, 1.
  out.push_back({0.5, series.median});
  out.push_back({1, series.max});
  for (const auto& q : series.quantiles) {
    if (std::none_of(out.begin(), out.end(), [&](const QuantileValue& have) { return have.quantile == q.quantile; })) {
      out.push_back(q);
    }
  }
  std::sort(out.begin(), out.end(), [](const QuantileValue& a, const QuantileValue& b) { return a.quantile < b.quantile; });
  return out;
}

// Help text escaped as the format asks: backslash and line feed, and the double quote in
// OpenMetrics.
void append_help(Out out, std::string_view help, Format format) {
  // Copies of a back_insert_iterator append to the same string, so the results of format_to need
  // not be kept. The escaped characters are ASCII, so multi-byte UTF-8 passes through untouched.
  for (char c : help) {
    if (c == '\\') {
      fmt::format_to(out, "\\\\");
    } else if (c == '\n') {
      fmt::format_to(out, "\\n");
    } else if (c == '"' && format == Format::OpenMetrics) {
      fmt::format_to(out, "\\\"");
    } else {
      *out++ = c;
    }
  }
}

// Renders the samples of one family.
class FamilyWriter {
 public:
  // body_ and out_ append to the same string, so the methods may mix them and the text still comes
  // out in call order. Body and family are held by reference and must outlive the writer.
  FamilyWriter(std::string& body, const Family& family, Format format)
      : body_(body), out_(body), family_(family), format_(format) {}

  void header() {
    std::string_view type = "gauge";
    std::string name = family_.name;
    switch (family_.type) {
      case FamilyType::Gauge: type = "gauge"; break;
      case FamilyType::Counter:
        type = "counter";
        // The classic format declares a counter under its sample name, OpenMetrics under the stem.
        // A family "hits" gets "# TYPE hits_total counter" in the first and "# TYPE hits counter"
        // in the second; its samples are "hits_total" in both.
        if (format_ == Format::Text) name += "_total";
        break;
      case FamilyType::Summary: type = "summary"; break;
      case FamilyType::Histogram: type = "histogram"; break;
    }
    fmt::format_to(out_, "# HELP {} velmard {} ", name, family_.kind);
    // A family without an origin is described with an empty name here.
    append_help(out_, metrics::TaggedName(family_.origin ? std::string_view(*family_.origin) : "").name(), format_);
    append_help(out_, family_.detail, format_);
    fmt::format_to(out_, "\n# TYPE {} {}\n", name, type);
  }

  // Sets ts_ and labels_ before anything is written, because name() and end() read them for each
  // line. labels_ points into the series and is good only until the next call replaces it.
  void series(const PreparedSeries& series, std::optional<std::uint64_t> timestamp_s) {
    ts_ = timestamp_s;
    labels_ = series.labels ? std::string_view(*series.labels) : std::string_view();
    switch (family_.type) {
      case FamilyType::Gauge: integer("", "", series.value); break;
      case FamilyType::Counter:
        integer("_total", "", series.value);
        created(series);
        break;
      case FamilyType::Summary: summary(series); break;
      case FamilyType::Histogram: histogram(series); break;
    }
  }

 private:
  void summary(const PreparedSeries& series) {
    // Quantiles describe one interval, so a series that is not fresh leaves them out and still
    // writes its sum and count.
    if (series.fresh) {
      for (const auto& q : summary_quantiles(series)) {
        duration("", fmt::format("quantile=\"{}\"", format_quantile(q.quantile)), q.value);
      }
    }
    if (family_.quantiles_only) return;
    duration("_sum", "", series.sum);
    integer("_count", "", series.count);
    created(series);
  }

  void histogram(const PreparedSeries& series) {
    // Stored counts are per bucket, but the format wants each bucket to include those below it.
    // Bounds 10 and 20 with counts 3 and 4 and a total of 9 give 3, 7 and, for +Inf, 9.
    std::uint64_t running = 0;
    if (series.bounds && series.bucket_counts) {
      const auto& bounds = *series.bounds;
      const auto& counts = *series.bucket_counts;
      // Stops at the shorter of the two vectors, so a mismatch in length cannot read past an end.
      for (std::size_t i = 0; i < bounds.size() && i < counts.size(); ++i) {
        running += counts[i];
        integer("_bucket", fmt::format("le=\"{}\"", bound_text(bounds[i])), running);
      }
    }
    // Taken from the total count, not from the running sum: it includes values above the last
    // bound and equals "_count". It is written even when there are no bounds.
    integer("_bucket", "le=\"+Inf\"", series.count);
    duration("_sum", "", series.sum);
    integer("_count", "", series.count);
    created(series);
  }

  // With seconds, a bound of 5000000 ns reads "0.005".
  std::string bound_text(std::uint64_t nanos) const {
    if (!family_.seconds) return std::to_string(nanos);
    return format_quantile(static_cast<double>(nanos) / 1e9);
  }

  void created(const PreparedSeries& series) {
    if (format_ != Format::OpenMetrics || series.created == 0) return;
    name("_created", "");
    fmt::format_to(out_, " {}", series.created);
    end();
  }

  void integer(std::string_view suffix, std::string_view extra, std::uint64_t value) {
    name(suffix, extra);
    fmt::format_to(out_, " {}", value);
    end();
  }

  // Nanoseconds are written as integers and so keep every digit; only seconds go through a double,
  // as 1500000000 becoming 1.5.
  void duration(std::string_view suffix, std::string_view extra, std::uint64_t nanos) {
    if (!family_.seconds) {
      integer(suffix, extra, nanos);
      return;
    }
    name(suffix, extra);
    fmt::format_to(out_, " {}", static_cast<double>(nanos) / 1e9);
    end();
  }

  // Starts a sample line; the caller adds the value and then end(). Braces appear only if there is
  // a label: labels k="v" with extra le="5" give {k="v",le="5"}, and the comma needs both.
  void name(std::string_view suffix, std::string_view extra) {
    body_ += family_.name;
    body_ += suffix;
    if (labels_.empty() && extra.empty()) return;
    body_ += '{';
    body_ += labels_;
    if (!labels_.empty() && !extra.empty()) body_ += ',';
    body_ += extra;
    body_ += '}';
  }

  // Closes each sample line. OpenMetrics takes timestamps in seconds, the classic format in
  // milliseconds, so 1700000000 is written there as 1700000000000.
  void end() {
    if (ts_) {
      if (format_ == Format::OpenMetrics) {
        fmt::format_to(out_, " {}", *ts_);
      } else {
        fmt::format_to(out_, " {}", *ts_ * 1000);
      }
    }
    body_ += '\n';
  }

  std::string& body_;
  Out out_;
  const Family& family_;
  const Format format_;
  std::optional<std::uint64_t> ts_;
  std::string_view labels_;
};

struct Sample {
  const PreparedSeries* series;
  std::optional<std::uint64_t> timestamp_s;
};

}  // namespace

Format negotiate(std::string_view accept) noexcept {
  // -1 stands for a type that was not offered, and a type listed twice counts with its higher q.
  // For "text/plain;q=0.5, application/openmetrics-text" the values are 0.5 and 1, so OpenMetrics
  // wins. It also wins a tie, but not with q=0. A wildcard range matches neither name and leads to
  // the classic text.
  double openmetrics = -1, text = -1;
  while (!accept.empty()) {
    const auto comma = accept.find(',');
    const MediaRange range = read_media_range(accept.substr(0, comma));
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    if (equal_ignoring_case(range.type, "application/openmetrics-text")) openmetrics = std::max(openmetrics, range.q);
    if (equal_ignoring_case(range.type, "text/plain")) text = std::max(text, range.q);
  }
  return openmetrics > 0 && openmetrics >= text ? Format::OpenMetrics : Format::Text;
}

std::string_view content_type(Format format) noexcept {
  return format == Format::OpenMetrics ? kOpenMetricsType : kTextType;
}

std::string render(std::span<const Block> blocks, Format format) {
  // Families in the order they first appear, each with its samples in block order. Keyed
  // by name: a name given up and taken again between two held snapshots is still one family.
  std::vector<std::pair<const Family*, std::vector<Sample>>> families;
  std::unordered_map<std::string_view, std::size_t> index;
  std::size_t samples = 0;
  for (const auto& block : blocks) {
    if (!block) continue;
    for (const auto& series : block->series) {
      if (!series.family) continue;
      // families.size() is the position a new family will take; for a known name try_emplace
      // changes nothing and returns the earlier position. The Family seen first therefore supplies
      // the header for all samples of that name.
      auto [it, fresh] = index.try_emplace(series.family->name, families.size());
      if (fresh) families.emplace_back(series.family.get(), std::vector<Sample>());
      families[it->second].second.push_back({&series, block->timestamp_s});
      ++samples;
    }
  }
  std::string body;
  // A rough guess to save reallocations; a longer body simply grows.
  body.reserve(samples * 96 + families.size() * 64);
  for (const auto& [family, list] : families) {
    FamilyWriter writer(body, *family, format);
    writer.header();
    for (const auto& sample : list) writer.series(*sample.series, sample.timestamp_s);
  }
  // OpenMetrics requires this closing line, so it is written even when there are no families.
  if (format == Format::OpenMetrics) body += "# EOF\n";
  return body;
}

std::string refactor_metric_name(std::string_view name) {
  std::string out;
  // Each character yields no more bytes than it had, so the result fits the name's size; the extra
  // byte is for the empty name, which becomes "_".
  out.reserve(name.size() + 1);
  append_metric_name(out, name);
  return out;
}

std::string format_quantile(double value) {
  char buffer[512];
  // Fixed notation keeps small values free of exponents: 1e-9 gives "0.000000001". The buffer has
  // room for the longest such form of a double, a little over 300 characters.
  auto [end, ec] = std::to_chars(std::begin(buffer), std::end(buffer), value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

}  // namespace velmard::aggregator::backends::prometheus
