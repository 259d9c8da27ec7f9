#pragma once
// The small HTTP/1.1 client of the backends that post (Vector): absolute URLs, status texts
// and HttpClient, one plain-TCP connection kept open between requests.
//
// HttpClient lives on one backend thread's event loop. Connecting and the whole
// request/response exchange are bounded, so a stalled server fails one request instead of
// holding the backend forever.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <metrics/error.h>
#include <metrics/result.h>

namespace velmard::aggregator::backends::http_client {

// Time limits of one request.
struct Limits {
  std::chrono::milliseconds connect{std::chrono::seconds(10)};   // TCP connection set-up
  std::chrono::milliseconds exchange{std::chrono::seconds(30)};  // request written, response head read
};

// The parts of an absolute URL that a request needs.
struct Target {
  std::string scheme;      // lower case
  std::string host;        // without the brackets of an IPv6 literal
  std::string port;        // "80" when not given
  std::string authority;   // host[:port] as written, for the Host header
  std::string path;        // path and query; "/" when empty
};
// Fails for text that is not a URI; a relative reference gives an empty scheme and host.
metrics::Result<Target, metrics::Error> parse_url(std::string_view url);

// An I/O error as an Error: a system error by its symbolic name, any other by its message.
metrics::Error io_error(const boost::system::error_code& ec);
// A time limit as the configuration writes it: "10s", "500ms".
std::string limit_text(std::chrono::milliseconds limit);
// True when the peer has closed an idle connection (or sent something unasked for).
bool peer_closed(boost::asio::ip::tcp::socket& socket);

// "404 Not Found"; "599 <unknown status code>".
std::string status_text(unsigned status);

// One HTTP/1.1 connection over plain TCP, kept open between requests while the server allows
// it. Confined to the backend thread.
class HttpClient {
 public:
  explicit HttpClient(Limits limits) : limits_(limits) {}

  // Posts `body` to `target`; the status code of the answer, or what went wrong.
  boost::asio::awaitable<metrics::Result<unsigned, metrics::Error>> post(const Target& target, std::string body);

 private:
  boost::asio::awaitable<metrics::Result<void, metrics::Error>> connect(const Target& target);
  boost::asio::awaitable<metrics::Result<unsigned, metrics::Error>> exchange(
      boost::beast::http::request<boost::beast::http::string_body>& request);
  void close() noexcept {
    stream_.reset();
    buffer_.clear();
  }

  const Limits limits_;
  std::optional<boost::beast::tcp_stream> stream_;
  std::string host_;  // where stream_ is connected to
  std::string port_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace velmard::aggregator::backends::http_client
