/*
 * Parses an absolute URL into a Target and posts bodies to it over one reusable connection. post()
 * reuses the stream when host and port match and the peer has left it idle; otherwise connect()
 * replaces it. exchange() then writes the request, skips interim answers and decides whether the
 * connection can serve another request. The stream, its host and port, and the read buffer are
 * shared by these steps, so calls on one client must not overlap. Errors come back as results
 * carrying a message, while an HTTP error status counts as a successful exchange.
 */
#include "http_client.h"

#include <poll.h>

#include <cctype>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include <metrics/host_port.h>

namespace velmard::aggregator::backends::http_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

// Makes each awaited operation return its error_code as the first element of a tuple instead of
// throwing, hence the structured bindings below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A response body is read (and thrown away) only to keep the connection usable; a larger one
// closes the connection instead.
constexpr std::uint64_t kMaxResponseBody = std::uint64_t{1} << 20;

// Returns null for a code outside the table, which status_text() replaces with a placeholder. The
// phrase comes from this table, not from the server's status line.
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

// A scheme is a letter followed by letters, digits, "+", "-" or ".", so "http" passes and "1a"
// does not. The casts matter because the ctype functions are undefined for negative char values.
bool is_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
  for (const char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// Rejects control characters, space, DEL and all non-ASCII bytes, besides the listed punctuation.
// CR and LF therefore cannot reach the path or authority that post() puts into the request head.
bool is_uri_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("\"<>\\^`{|}").find(ch) == std::string_view::npos;
}

// Splits "host[:port]" (userinfo already removed) into the target.
metrics::Result<void, metrics::Error> parse_authority(std::string_view authority, Target& target) {
  const bool bracketed = !authority.empty() && authority.front() == '[';
  // An opening bracket without its partner gets its own message here, before the general split
  // could report it as a bad authority.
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
  // Keeps brackets and port as written, because the Host header needs them, whereas host and port
  // above are in the form the resolver takes.
  target.authority = std::string(authority);
  return {};
}

}  // namespace

metrics::Error io_error(const error_code& ec) {
  // Only codes of the system category are errno values that system_error() can take; resolver and
  // Beast errors have categories of their own and keep their message.
  if (ec.category() == boost::system::system_category()) return metrics::system_error(ec.value());
  return metrics::Error(ec.message());
}

// Whole seconds are printed as seconds and everything else as milliseconds: 10000 gives "10s",
// 1500 gives "1500ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

// Polls with a zero timeout, so it never blocks. Between requests nothing should be readable, so
// any event counts as closed: end of stream, a reset or stray bytes. A failing poll returns -1 and
// counts too, which costs only a reconnect.
bool peer_closed(tcp::socket& socket) {
  pollfd descriptor{socket.native_handle(), POLLIN, 0};
  return ::poll(&descriptor, 1, 0) != 0;
}

std::string status_text(unsigned status) {
  const char* phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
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
  // Userinfo up to the last "@" is dropped and is not sent in any header.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (auto parsed = parse_authority(authority, target); !parsed) return metrics::Err(std::move(parsed).error());
  const std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  target.path = path.empty() || path.front() == '?' ? "/" + std::string(path) : std::string(path);
  return target;
}

asio::awaitable<metrics::Result<void, metrics::Error>> HttpClient::connect(const Target& target) {
  // Drops the old stream and its buffered bytes first, so a failed attempt leaves no stream and
  // the next post() connects again.
  close();
  const auto executor = co_await asio::this_coro::executor;
  const std::string where = target.authority;
  tcp::resolver resolver(executor);
  auto [resolve_ec, results] = co_await resolver.async_resolve(target.host, target.port, kTuple);
  if (resolve_ec) co_return metrics::Err(metrics::Error("Unable to resolve " + target.host, io_error(resolve_ec)));
  beast::tcp_stream stream(executor);
  // One deadline covers the whole connect operation, however many resolved addresses it tries.
  stream.expires_after(limits_.connect);
  auto [connect_ec, connected] = co_await stream.async_connect(results, kTuple);
  if (connect_ec == beast::error::timeout) {
    co_return metrics::Err(metrics::Error(fmt::format("Connecting to {} timed out after {}", where,
                                                      limit_text(limits_.connect))));
  }
  if (connect_ec) co_return metrics::Err(metrics::Error("Unable to connect to " + where, io_error(connect_ec)));
  stream.expires_never();
  // The stream is stored only once connected, together with the host and port that post() compares
  // to decide on reuse.
  stream_.emplace(std::move(stream));
  host_ = target.host;
  port_ = target.port;
  co_return metrics::Result<void, metrics::Error>{};
}

// Requires a connected stream_. An error means that no final status was obtained; once the final
// head is read, the status is returned whatever happens to the body.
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
    // A parser handles a single message, so each head needs a new one. Bytes already received
    // beyond a head stay in buffer_ for the next round.
    parser.emplace();
    parser->body_limit(kMaxResponseBody);
    auto [head_ec, head_n] = co_await http::async_read_header(*stream_, buffer_, *parser, kTuple);
    if (head_ec == beast::error::timeout) co_return timed_out();
    if (head_ec) co_return metrics::Err(metrics::Error("Unable to read the response", io_error(head_ec)));
    status = parser->get().result_int();
  } while (status >= 100 && status < 200 && status != 101);
  // Only a 2xx answer with keep-alive is worth draining. A 503, for example, returns its status at
  // once and the connection is closed with the body unread.
  bool reusable = status >= 200 && status < 300 && parser->get().keep_alive();
  // An answer without a body, such as 204, is already complete after its head.
  if (reusable && !parser->is_done()) {
    auto [body_ec, body_n] = co_await http::async_read(*stream_, buffer_, *parser, kTuple);
    // A body that is too large, cut off or late costs the connection but not the request, since
    // the status is already known.
    reusable = !body_ec;
  }
  // Bytes left over after a complete answer would be taken for the start of the next response, so
  // they rule out reuse.
  if (reusable && buffer_.size() == 0) {
    stream_->expires_never();
  } else {
    close();
  }
  co_return status;
}

// The coroutine holds target by reference, so it must stay alive until the result is awaited. A
// failed request is not retried here.
asio::awaitable<metrics::Result<unsigned, metrics::Error>> HttpClient::post(const Target& target, std::string body) {
  // The test for a stream must come first, since peer_closed() needs its socket.
  const bool reuse = stream_ && host_ == target.host && port_ == target.port && !peer_closed(stream_->socket());
  if (!reuse) {
    if (auto connected = co_await connect(target); !connected) co_return metrics::Err(std::move(connected).error());
  }
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  http::request<http::string_body> request(http::verb::post, target.path, 11);
  request.set(http::field::host, target.authority);
  request.body() = std::move(body);
  request.content_length(request.body().size());
  auto result = co_await exchange(request);
  // After a failure part of the request may be sent or a late answer still on its way; reusing the
  // connection could match that answer to the next request.
  if (!result) close();
  co_return result;
}

}  // namespace velmard::aggregator::backends::http_client
