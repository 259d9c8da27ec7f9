/*
 * Renders a metrics snapshot as JSON documents and posts them over HTTP in bodies of bounded size.
 * The send loop asks SnapshotBodies for a body, posts it, and after a 2xx answer advances the
 * caller's `delivered` index and asks for the next. SnapshotBodies keeps the position in the
 * snapshot and one buffer, to which the append functions add text, so their call order is the
 * order of the JSON members. Failures come back as an Error, whose retryable() tells whether
 * sending the snapshot again may help.
 */
#include "vector_dev.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <metrics/log.h>
#include <metrics/tagged_name.h>
#include <metrics/utf8.h>

#include <metrics_server/backends/json_writer.h>

namespace velmard::aggregator::backends::vector_dev {
namespace {

namespace asio = boost::asio;

// ----- JSON documents -----

using Out = std::back_insert_iterator<std::string>;

// `first` is shared by a run of calls: the call that finds it true writes no comma and clears it.
void append_quantile(std::string& out, bool& first, double quantile, double value) {
  if (!first) out += ',';
  first = false;
  out += "{\"quantile\":";
  json::append_double(out, quantile);
  out += ",\"value\":";
  json::append_double(out, value);
  out += '}';
}

void append_summary(std::string& out, const TimingValue& timing) {
  out += "\"aggregated_summary\":{\"quantiles\":[";
  bool first = true;
  for (const auto& q : timing.quantiles) append_quantile(out, first, q.quantile, static_cast<double>(q.value));
  // These three share the `first` flag with the configured quantiles, so the array is valid even
  // when none are configured.
  append_quantile(out, first, 0.5, static_cast<double>(timing.median));
  append_quantile(out, first, 0.0, static_cast<double>(timing.min));
  append_quantile(out, first, 1.0, static_cast<double>(timing.max));
  fmt::format_to(Out(out), "],\"count\":{},\"sum\":", timing.count);
  json::append_double(out, static_cast<double>(timing.sum));
  out += '}';
}

// Leaves the metric object open after its last member; append() closes it.
void append_data(std::string& out, const AggregatedMetricKind& kind) {
  std::visit(
      [&](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, CounterValue>) {
          fmt::format_to(Out(out), "\"counter\":{{\"value\":{}}}", value.value);
        } else if constexpr (std::is_same_v<T, GaugeValue>) {
          fmt::format_to(Out(out), "\"gauge\":{{\"value\":{}}}", value.value);
        } else {
          append_summary(out, value);
        }
      },
      kind);
}

}  // namespace

// ----- formatting -----

std::string format_timestamp(std::uint64_t epoch_seconds) {
  // Civil date from days since the epoch (proleptic Gregorian calendar).
  const std::int64_t days = static_cast<std::int64_t>(epoch_seconds / 86400);
  const std::uint64_t secs = epoch_seconds % 86400;
  // Shifts the count to start at 1 March of year 0, so that a leap day ends a counted year. For
  // 1700000000, days is 19675 and z is 739143: era 5, day 8658 of it.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days gone by before dividing by 365: (8658 - 5) / 365 gives year 23, and
  // the next line day 258 of it.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Five months from March on span 153 days, which gives the month without a table: (5 * 258 + 2)
  // / 153 is 8, so November, and the day comes out as 14.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, hence the added
  // 1.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year, month, day, secs / 3600, secs / 60 % 60,
                     secs % 60);
}

// ,"tags":{"k":"v",...} when the metric or the backend has tags.
void append_tags(std::string& out, const metrics::TaggedName& name, std::span<const metrics::OwnedTag> constant_tags) {
  bool first = true;
  metrics::for_each_tag(name, constant_tags, [&](const metrics::Tag& tag) {
    // With no tags this never runs, so neither the opening nor the closing brace is written.
    out += first ? ",\"tags\":{" : ",";
    first = false;
    json::append_string(out, tag.key);
    out += ':';
    json::append_string(out, tag.value);
  });
  if (!first) out += '}';
}

// `absolute_counters` changes this label alone; append_data() writes the same counter value either
// way.
const char* kind_of(const AggregatedMetricKind& kind, const RenderOptions& options) {
  const bool delta = std::holds_alternative<CounterValue>(kind) && !options.absolute_counters;
  return delta ? "incremental" : "absolute";
}

// A `first_metric` equal to the metric count makes next() return false at once, unless the
// snapshot is empty: that gives its one empty body regardless.
SnapshotBodies::SnapshotBodies(const AggregatedTimestamp& snapshot, const RenderOptions& options,
                               std::size_t max_bytes, std::size_t first_metric)
    : snapshot_(snapshot),
      options_(options),
      max_bytes_(max_bytes),
      timestamp_(format_timestamp(snapshot.timestamp)),
      next_metric_(first_metric),
      empty_body_due_(snapshot.data.empty()) {}

metrics::Result<void, Error> SnapshotBodies::append(std::size_t index) {
  const auto& metric = snapshot_.data[index];
  const std::string_view name = metric.metric_name ? std::string_view(*metric.metric_name) : std::string_view();
  // Checked before anything is written, so a bad name leaves body_ as it was.
  if (!metrics::is_valid_utf8(name)) {
    return metrics::Err(Error{Error::Kind::SerializeMetric, "", std::string(name), 0,
                              metrics::Error("the metric name is not valid UTF-8")});
  }
  if (!body_.empty()) body_ += '\n';
  const metrics::TaggedName tagged(name);
  body_ += "{\"metric\":{\"name\":";
  json::append_string(body_, tagged.name());
  append_tags(body_, tagged, options_.constant_tags);
  fmt::format_to(Out(body_), ",\"timestamp\":\"{}\",\"kind\":\"{}\",", timestamp_, kind_of(metric.kind, options_));
  append_data(body_, metric.kind);
  body_ += "}}";
  return {};
}

metrics::Result<bool, Error> SnapshotBodies::next() {
  body_.clear();
  if (empty_body_due_) {
    empty_body_due_ = false;
    return true;
  }
  const std::size_t count = snapshot_.data.size();
  if (next_metric_ >= count) return false;
  // Room for the documents up to the bound, so that the body grows without copies beyond it.
  constexpr std::size_t kTypicalDocument = 128;
  body_.reserve(std::min(max_bytes_, (count - next_metric_) * kTypicalDocument));
  while (next_metric_ < count) {
    // Taken ahead of append(), so cutting back to it removes the separating line feed along with
    // the document.
    const std::size_t before = body_.size();
    if (auto appended = append(next_metric_); !appended) return metrics::Err(std::move(appended).error());
    // A document that does not fit starts the next body (rendered again there), unless it is
    // the body's first: alone, it goes whatever its size.
    if (body_.size() > max_bytes_ && before > 0) {
      // With a bound of 300 and documents of 128 bytes, two make 257 and a third would make 386:
      // the body goes back to 257, and next_metric_ still points at the third.
      body_.resize(before);
      break;
    }
    ++next_metric_;
    if (body_.size() >= max_bytes_) break;
  }
  return true;
}

metrics::Result<std::string, Error> render_body(const AggregatedTimestamp& snapshot, const RenderOptions& options) {
  // With no bound to reach, one next() call takes in the whole snapshot.
  SnapshotBodies bodies(snapshot, options, std::numeric_limits<std::size_t>::max());
  auto rendered = bodies.next();
  if (!rendered) return metrics::Err(std::move(rendered).error());
  return std::move(bodies.body());
}

std::string Error::message() const {
  switch (kind) {
    case Kind::BuildRequest:
      return "Unable to build a POST request for a url " + url;
    case Kind::SerializeMetric:
      return "Unable to serialize a metric " + metric_name;
    case Kind::RequestFailed:
      return "Sending a request to " + url + " failed";
    case Kind::UnsuccessfulResponse:
      return "Server responded with a non-success status code to " + url + ": " + http_client::status_text(status);
  }
  return "Vector backend error";
}

bool Error::retryable() const noexcept {
  switch (kind) {
    case Kind::BuildRequest:
    case Kind::SerializeMetric: return false;
    case Kind::RequestFailed: return peer_may_take_it_later;
    // A status below 400 that got here was not a 2xx, so 302 counts as retryable, like 503, while
    // 404 does not.
    case Kind::UnsuccessfulResponse: return status >= 500 || status < 400 || status == 408 || status == 429;
  }
  return true;
}

// ----- VectorDevHttp -----

VectorDevHttp::VectorDevHttp(std::unique_ptr<http_client::HttpClient> client, std::string url, RenderOptions options,
                             std::size_t max_request_bytes)
    : client_(std::move(client)),
      url_(std::move(url)),
      options_(std::move(options)),
      max_request_bytes_(max_request_bytes) {}
VectorDevHttp::VectorDevHttp(VectorDevHttp&&) noexcept = default;
VectorDevHttp& VectorDevHttp::operator=(VectorDevHttp&&) noexcept = default;
VectorDevHttp::~VectorDevHttp() = default;

asio::awaitable<metrics::Result<VectorDevHttp, Error>> VectorDevHttp::init(Config config) {
  return init(std::move(config), Limits{});
}

asio::awaitable<metrics::Result<VectorDevHttp, Error>> VectorDevHttp::init(Config config, Limits limits) {
  RenderOptions options{std::move(config.constant_tags), config.absolute_counters};
  co_return VectorDevHttp(std::make_unique<http_client::HttpClient>(limits), std::move(config.url), std::move(options),
                          static_cast<std::size_t>(config.max_request_bytes));
}

asio::awaitable<metrics::Result<void, Error>> VectorDevHttp::send(const AggregatedTimestamp& snapshot) {
  // Lives in this coroutine's frame, so the call below must be awaited here: the other overload
  // writes to it by reference until it finishes.
  std::size_t delivered = 0;
  co_return co_await send(snapshot, delivered);
}

asio::awaitable<metrics::Result<void, Error>> VectorDevHttp::send(const AggregatedTimestamp& snapshot,
                                                                  std::size_t& delivered) {
  auto target = http_client::parse_url(url_);
  // `bodies` refers to options_, so this object must stay in place until the coroutine ends.
  SnapshotBodies bodies(snapshot, options_, max_request_bytes_, delivered);
  std::size_t requests = 0;
  for (;;) {
    auto more = bodies.next();
    if (!more) co_return metrics::Err(std::move(more).error());
    if (!*more) break;
    // Looked at once there is a body to post, so a bad name in the first body is reported ahead of
    // a bad URL.
    if (!target) co_return metrics::Err(Error{Error::Kind::BuildRequest, url_, "", 0, target.error()});
    if (auto posted = co_await post(*target, std::move(bodies.body())); !posted) co_return posted;
    // Moved on after acceptance, not before: if bodies ending at 40 and 80 were accepted and the
    // third fails, the next attempt starts at metric 80.
    delivered = bodies.end();
    ++requests;
  }
  SPDLOG_DEBUG("Posted {} metric(s) to {} in {} request(s)", snapshot.data.size(), url_, requests);
  co_return metrics::Result<void, Error>{};
}

asio::awaitable<metrics::Result<void, Error>> VectorDevHttp::post(const http_client::Target& target, std::string body) {
  if (target.scheme != "http") {
    const char* why = target.scheme.empty() ? "invalid URL, scheme is missing" : "invalid URL, scheme is not http";
    // The final false makes retryable() refuse this error.
    co_return metrics::Err(Error{Error::Kind::RequestFailed, url_, "", 0, metrics::Error(why), false});
  }
  auto status = co_await client_->post(target, std::move(body));
  if (!status) co_return metrics::Err(Error{Error::Kind::RequestFailed, url_, "", 0, std::move(status).error()});
  if (*status < 200 || *status >= 300) {
    co_return metrics::Err(Error{Error::Kind::UnsuccessfulResponse, url_, "", *status, std::nullopt});
  }
  co_return metrics::Result<void, Error>{};
}

}  // namespace velmard::aggregator::backends::vector_dev
