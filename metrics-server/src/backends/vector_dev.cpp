#include "vector_dev.h"

#include <iterator>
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
  append_quantile(out, first, 0.5, static_cast<double>(timing.median));
  append_quantile(out, first, 0.0, static_cast<double>(timing.min));
  append_quantile(out, first, 1.0, static_cast<double>(timing.max));
  fmt::format_to(Out(out), "],\"count\":{},\"sum\":", timing.count);
  json::append_double(out, static_cast<double>(timing.sum));
  out += '}';
}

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
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", year, month, day, secs / 3600, secs / 60 % 60,
                     secs % 60);
}

// ,"tags":{"k":"v",...} when the metric or the backend has tags.
void append_tags(std::string& out, const metrics::TaggedName& name, std::span<const metrics::OwnedTag> constant_tags) {
  bool first = true;
  metrics::for_each_tag(name, constant_tags, [&](const metrics::Tag& tag) {
    out += first ? ",\"tags\":{" : ",";
    first = false;
    json::append_string(out, tag.key);
    out += ':';
    json::append_string(out, tag.value);
  });
  if (!first) out += '}';
}

const char* kind_of(const AggregatedMetricKind& kind, const RenderOptions& options) {
  const bool delta = std::holds_alternative<CounterValue>(kind) && !options.absolute_counters;
  return delta ? "incremental" : "absolute";
}

metrics::Result<std::string, Error> render_body(const AggregatedTimestamp& snapshot, const RenderOptions& options) {
  const std::string timestamp = format_timestamp(snapshot.timestamp);
  std::string body;
  body.reserve(snapshot.data.size() * 128);
  for (const auto& metric : snapshot.data) {
    const std::string_view name = metric.metric_name ? std::string_view(*metric.metric_name) : std::string_view();
    if (!metrics::is_valid_utf8(name)) {
      return metrics::Err(Error{Error::Kind::SerializeMetric, "", std::string(name), 0,
                                metrics::Error("the metric name is not valid UTF-8")});
    }
    if (!body.empty()) body += '\n';
    const metrics::TaggedName tagged(name);
    body += "{\"metric\":{\"name\":";
    json::append_string(body, tagged.name());
    append_tags(body, tagged, options.constant_tags);
    fmt::format_to(Out(body), ",\"timestamp\":\"{}\",\"kind\":\"{}\",", timestamp, kind_of(metric.kind, options));
    append_data(body, metric.kind);
    body += "}}";
  }
  return body;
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
    case Kind::UnsuccessfulResponse: return status >= 500 || status < 400 || status == 408 || status == 429;
  }
  return true;
}

// ----- VectorDevHttp -----

VectorDevHttp::VectorDevHttp(std::unique_ptr<http_client::HttpClient> client, std::string url, RenderOptions options)
    : client_(std::move(client)), url_(std::move(url)), options_(std::move(options)) {}
VectorDevHttp::VectorDevHttp(VectorDevHttp&&) noexcept = default;
VectorDevHttp& VectorDevHttp::operator=(VectorDevHttp&&) noexcept = default;
VectorDevHttp::~VectorDevHttp() = default;

asio::awaitable<metrics::Result<VectorDevHttp, Error>> VectorDevHttp::init(Config config) {
  return init(std::move(config), Limits{});
}

asio::awaitable<metrics::Result<VectorDevHttp, Error>> VectorDevHttp::init(Config config, Limits limits) {
  RenderOptions options{std::move(config.constant_tags), config.absolute_counters};
  co_return VectorDevHttp(std::make_unique<http_client::HttpClient>(limits), std::move(config.url), std::move(options));
}

asio::awaitable<metrics::Result<void, Error>> VectorDevHttp::send(const AggregatedTimestamp& snapshot) {
  auto body = render_body(snapshot, options_);
  if (!body) co_return metrics::Err(std::move(body).error());
  auto target = http_client::parse_url(url_);
  if (!target) co_return metrics::Err(Error{Error::Kind::BuildRequest, url_, "", 0, std::move(target).error()});
  if (target->scheme != "http") {
    const char* why = target->scheme.empty() ? "invalid URL, scheme is missing" : "invalid URL, scheme is not http";
    co_return metrics::Err(Error{Error::Kind::RequestFailed, url_, "", 0, metrics::Error(why), false});
  }
  auto status = co_await client_->post(*target, std::move(*body));
  if (!status) co_return metrics::Err(Error{Error::Kind::RequestFailed, url_, "", 0, std::move(status).error()});
  if (*status < 200 || *status >= 300) {
    co_return metrics::Err(Error{Error::Kind::UnsuccessfulResponse, url_, "", *status, std::nullopt});
  }
  SPDLOG_DEBUG("Posted {} metric(s) to {}: {}", snapshot.data.size(), url_, http_client::status_text(*status));
  co_return metrics::Result<void, Error>{};
}

}  // namespace velmard::aggregator::backends::vector_dev
