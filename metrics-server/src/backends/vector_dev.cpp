#include "vector_dev.h"

#include <poll.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <metrics/host_port.h>
#include <metrics/log.h>
#include <metrics/utf8.h>

namespace velmard::aggregator::backends::vector_dev {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A response body is read (and thrown away) only to keep the connection usable; a larger one
// closes the connection instead.
constexpr std::uint64_t kMaxResponseBody = std::uint64_t{1} << 20;

metrics::Error io_error(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return metrics::system_error(ec.value());
  return metrics::Error(ec.message());
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// ----- JSON -----

using Out = std::back_insert_iterator<std::string>;

// REQUIRES: metrics::is_valid_utf8(text).
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          fmt::format_to(Out(out), "\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_double(std::string& out, double value) { out += format_double(value); }

void append_quantile(std::string& out, bool& first, double quantile, double value) {
  if (!first) out += ',';
  first = false;
  out += "{\"quantile\":";
  append_double(out, quantile);
  out += ",\"value\":";
  append_double(out, value);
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
  append_double(out, static_cast<double>(timing.sum));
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

// ----- status texts -----

const char* reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

// ----- URL -----

bool is_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  for (const char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_uri_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("\"<>\\^`{|}").find(ch) == std::string_view::npos;
}

// Splits "host[:port]" (userinfo already removed) into the target.
metrics::Result<void, metrics::Error> parse_authority(std::string_view authority, Target& target) {
  const bool bracketed = !authority.empty() && authority.front() == '[';
  if (bracketed && authority.find(']') == std::string_view::npos) {
    return metrics::Err(metrics::Error("invalid IPv6 address"));
  }
  const auto parts = metrics::split_host_port(authority, metrics::PortRule::Optional);
  if (!parts) return metrics::Err(metrics::Error(bracketed ? "invalid authority" : "invalid port"));
  // Only a bracketed IPv6 literal may hold a colon or brackets in the host.
  if (!parts->bracketed && parts->host.find_first_of("[]") != std::string::npos) {
    return metrics::Err(metrics::Error("invalid authority"));
  }
  if (!parts->bracketed && parts->host.find(':') != std::string::npos) {
    return metrics::Err(metrics::Error("invalid port"));
  }
  if (parts->host.empty()) return metrics::Err(metrics::Error("empty host"));
  target.host = parts->host;
  target.port = parts->port ? std::to_string(*parts->port) : (target.scheme == "https" ? "443" : "80");
  target.authority = std::string(authority);
  return {};
}

// ----- connection -----

// True when the peer has closed the idle connection (or sent something unasked for).
bool peer_closed(tcp::socket& socket) {
  pollfd descriptor{socket.native_handle(), POLLIN, 0};
  return ::poll(&descriptor, 1, 0) != 0;
}

// Lays out the significant `digits` of a value 0.digits * 10^kk the way JSON writers print
// shortest doubles: plain decimals for 1e-5 <= |v| < 1e16 (".0" on integral values), otherwise
// one digit, an optional fraction and "e" with the exponent.
void append_layout(std::string& out, const std::string& digits, int kk) {
  const int length = static_cast<int>(digits.size());
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    fmt::format_to(Out(out), "e{}", kk - 1);
  }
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

std::string format_double(double value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  const auto [end, ec] = std::to_chars(std::begin(buffer), std::end(buffer), value, std::chars_format::scientific);
  if (ec != std::errc()) return fmt::format("{}", value);
  // "-d.ddde+XX": sign, significant digits and the exponent of the first digit.
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const auto e_pos = text.find('e');
  std::string digits;
  for (const char c : text.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const auto exp_text = text.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
  append_layout(out, digits, exponent + 1);
  return out;
}

std::string status_text(unsigned status) {
  const char* phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

metrics::Result<std::string, Error> render_body(const AggregatedTimestamp& snapshot) {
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
    body += "{\"metric\":{\"name\":";
    append_json_string(body, name);
    fmt::format_to(Out(body), ",\"timestamp\":\"{}\",\"kind\":\"absolute\",", timestamp);
    append_data(body, metric.kind);
    body += "}}";
  }
  return body;
}

metrics::Result<Target, metrics::Error> parse_url(std::string_view url) {
  if (url.empty()) return metrics::Err(metrics::Error("empty string"));
  for (const char c : url) {
    if (!is_uri_char(c)) return metrics::Err(metrics::Error("invalid uri character"));
  }
  url = url.substr(0, url.find('#'));
  Target target;
  if (url.front() == '/') {
    target.path = std::string(url);
    return target;
  }
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || !is_scheme(url.substr(0, separator))) {
    return metrics::Err(metrics::Error("invalid format"));
  }
  for (const char c : url.substr(0, separator)) target.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(separator + 3);
  const auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto parsed = parse_authority(authority, target); !parsed) return metrics::Err(std::move(parsed).error());
  const std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  target.path = path.empty() || path.front() == '?' ? "/" + std::string(path) : std::string(path);
  return target;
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
      return "Server responded with a non-success status code to " + url + ": " + status_text(status);
  }
  return "Vector backend error";
}

// ----- HttpClient -----

// One HTTP/1.1 connection over plain TCP, kept open between requests while the server allows
// it. Confined to the backend thread.
class HttpClient {
 public:
  explicit HttpClient(Limits limits) : limits_(limits) {}

  // Posts `body` to `target`; the status code of the answer, or what went wrong.
  asio::awaitable<metrics::Result<unsigned, metrics::Error>> post(const Target& target, std::string body);

 private:
  asio::awaitable<metrics::Result<void, metrics::Error>> connect(const Target& target);
  asio::awaitable<metrics::Result<unsigned, metrics::Error>> exchange(http::request<http::string_body>& request);
  void close() noexcept {
    stream_.reset();
    buffer_.clear();
  }

  const Limits limits_;
  std::optional<beast::tcp_stream> stream_;
  std::string host_;  // where stream_ is connected to
  std::string port_;
  beast::flat_buffer buffer_;
};

asio::awaitable<metrics::Result<void, metrics::Error>> HttpClient::connect(const Target& target) {
  close();
  const auto executor = co_await asio::this_coro::executor;
  const std::string where = target.authority;
  tcp::resolver resolver(executor);
  auto [resolve_ec, results] = co_await resolver.async_resolve(target.host, target.port, kTuple);
  if (resolve_ec) co_return metrics::Err(metrics::Error("Unable to resolve " + target.host, io_error(resolve_ec)));
  beast::tcp_stream stream(executor);
  stream.expires_after(limits_.connect);
  auto [connect_ec, connected] = co_await stream.async_connect(results, kTuple);
  if (connect_ec == beast::error::timeout) {
    co_return metrics::Err(metrics::Error(fmt::format("Connecting to {} timed out after {}", where,
                                                      limit_text(limits_.connect))));
  }
  if (connect_ec) co_return metrics::Err(metrics::Error("Unable to connect to " + where, io_error(connect_ec)));
  stream.expires_never();
  stream_.emplace(std::move(stream));
  host_ = target.host;
  port_ = target.port;
  co_return metrics::Result<void, metrics::Error>{};
}

asio::awaitable<metrics::Result<unsigned, metrics::Error>> HttpClient::exchange(
    http::request<http::string_body>& request) {
  auto timed_out = [&] {
    return metrics::Err(metrics::Error("No response within " + limit_text(limits_.exchange)));
  };
  stream_->expires_after(limits_.exchange);  // one deadline for writing and reading together
  auto [write_ec, written] = co_await http::async_write(*stream_, request, kTuple);
  if (write_ec == beast::error::timeout) co_return timed_out();
  if (write_ec) co_return metrics::Err(metrics::Error("Unable to write the request", io_error(write_ec)));
  // Interim answers (100 Continue, 103 Early Hints) may precede the final one: skip them.
  std::optional<http::response_parser<http::string_body>> parser;
  unsigned status = 0;
  do {
    parser.emplace();
    parser->body_limit(kMaxResponseBody);
    auto [head_ec, head_n] = co_await http::async_read_header(*stream_, buffer_, *parser, kTuple);
    if (head_ec == beast::error::timeout) co_return timed_out();
    if (head_ec) co_return metrics::Err(metrics::Error("Unable to read the response", io_error(head_ec)));
    status = parser->get().result_int();
  } while (status >= 100 && status < 200 && status != 101);
  bool reusable = status >= 200 && status < 300 && parser->get().keep_alive();
  if (reusable && !parser->is_done()) {
    auto [body_ec, body_n] = co_await http::async_read(*stream_, buffer_, *parser, kTuple);
    reusable = !body_ec;
  }
  if (reusable && buffer_.size() == 0) {
    stream_->expires_never();
  } else {
    close();
  }
  co_return status;
}

asio::awaitable<metrics::Result<unsigned, metrics::Error>> HttpClient::post(const Target& target, std::string body) {
  const bool reuse = stream_ && host_ == target.host && port_ == target.port && !peer_closed(stream_->socket());
  if (!reuse) {
    if (auto connected = co_await connect(target); !connected) co_return metrics::Err(std::move(connected).error());
  }
  http::request<http::string_body> request(http::verb::post, target.path, 11);
  request.set(http::field::host, target.authority);
  request.body() = std::move(body);
  request.content_length(request.body().size());
  auto result = co_await exchange(request);
  if (!result) close();
  co_return result;
}

// ----- VectorDevHttp -----

VectorDevHttp::VectorDevHttp(std::unique_ptr<HttpClient> client, std::string url)
    : client_(std::move(client)), url_(std::move(url)) {}
VectorDevHttp::VectorDevHttp(VectorDevHttp&&) noexcept = default;
VectorDevHttp& VectorDevHttp::operator=(VectorDevHttp&&) noexcept = default;
VectorDevHttp::~VectorDevHttp() = default;

asio::awaitable<metrics::Result<VectorDevHttp, Error>> VectorDevHttp::init(Config config) {
  return init(std::move(config), Limits{});
}

asio::awaitable<metrics::Result<VectorDevHttp, Error>> VectorDevHttp::init(Config config, Limits limits) {
  co_return VectorDevHttp(std::make_unique<HttpClient>(limits), std::move(config.url));
}

asio::awaitable<metrics::Result<void, Error>> VectorDevHttp::send(const AggregatedTimestamp& snapshot) {
  auto body = render_body(snapshot);
  if (!body) co_return metrics::Err(std::move(body).error());
  auto target = parse_url(url_);
  if (!target) co_return metrics::Err(Error{Error::Kind::BuildRequest, url_, "", 0, std::move(target).error()});
  if (target->scheme != "http") {
    const char* why = target->scheme.empty() ? "invalid URL, scheme is missing" : "invalid URL, scheme is not http";
    co_return metrics::Err(Error{Error::Kind::RequestFailed, url_, "", 0, metrics::Error(why)});
  }
  auto status = co_await client_->post(*target, std::move(*body));
  if (!status) co_return metrics::Err(Error{Error::Kind::RequestFailed, url_, "", 0, std::move(status).error()});
  if (*status < 200 || *status >= 300) {
    co_return metrics::Err(Error{Error::Kind::UnsuccessfulResponse, url_, "", *status, std::nullopt});
  }
  SPDLOG_DEBUG("Posted {} metric(s) to {}: {}", snapshot.data.size(), url_, status_text(*status));
  co_return metrics::Result<void, Error>{};
}

}  // namespace velmard::aggregator::backends::vector_dev
