/*
 * Posts request bodies over HTTP or HTTPS, keeping one connection open between requests when the
 * last answer allows it. create prepares the TLS context without touching the network; post
 * connects when there is no usable stream, runs one request and answer through exchange, then
 * keeps or drops the stream. The stream and its read buffer are shared state in Impl, so posts
 * must run one after another. Failures come back as metrics::Error, while an answer with an HTTP
 * error status is still a Response.
 */
#include "push_client.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include <metrics/clock.h>

namespace velmard::aggregator::backends::push {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

// Makes each awaited operation yield its error code as the first element of a tuple instead of
// throwing, so that failures can be turned into results.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using http_client::io_error;
using http_client::limit_text;

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// At most one of `plain` and `secure` is set, and neither means there is no connection. `buffer`
// holds bytes read from that stream but not yet parsed.
struct PushClient::Impl {
  std::optional<ssl::context> tls;  // https only
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;

  bool connected() const noexcept { return plain.has_value() || secure.has_value(); }
  // Needs a connection: with neither stream set, it would dereference an empty optional.
  beast::tcp_stream& lowest() { return secure ? secure->next_layer() : *plain; }
  // The buffer goes with the stream, since bytes left from an old connection would be parsed as
  // the start of the next one's answer.
  void reset() noexcept {
    secure.reset();
    plain.reset();
    buffer.clear();
  }
};

metrics::Result<std::unique_ptr<PushClient>, metrics::Error> PushClient::create(http_client::Target target,
                                                                              TlsSettings tls,
                                                                              std::chrono::milliseconds limit) {
  auto impl = std::make_unique<Impl>();
  if (target.scheme == "https") {
    // The context's constructor reports failure by throwing, unlike the calls below, which fill an
    // error code.
    try {
      impl->tls.emplace(ssl::context::tls_client);
    } catch (const boost::system::system_error& e) {
      return metrics::Err(metrics::Error("Unable to set up TLS", io_error(e.code())));
    }
    error_code ec;
    // With these versions ruled out, TLS 1.2 is the oldest that can be negotiated.
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                               ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                           ec);
    // A configured CA file is loaded instead of the system's CAs, not in addition to them.
    if (tls.ca_file) {
      impl->tls->load_verify_file(*tls.ca_file, ec);
      if (ec) return metrics::Err(metrics::Error("Unable to load the CA file " + *tls.ca_file, io_error(ec)));
    } else {
      impl->tls->set_default_verify_paths(ec);
      if (ec) return metrics::Err(metrics::Error("Unable to load the system's trusted CAs", io_error(ec)));
    }
    impl->tls->set_verify_mode(tls.verify ? ssl::verify_peer : ssl::verify_none, ec);
  } else if (target.scheme != "http") {
    return metrics::Err(metrics::Error(target.scheme.empty() ? "invalid URL, scheme is missing"
                                                             : "invalid URL, scheme is neither http nor https"));
  }
  return std::unique_ptr<PushClient>(new PushClient(std::move(target), limit, std::move(impl)));
}

PushClient::PushClient(http_client::Target target, std::chrono::milliseconds limit, std::unique_ptr<Impl> impl)
    : target_(std::move(target)), limit_(limit), impl_(std::move(impl)) {}
PushClient::~PushClient() = default;

void PushClient::close() noexcept {
  // The exchange in progress, if any, still uses the stream: only its socket goes, and the
  // exchange drops the stream once it has failed.
  if (!impl_->connected()) return;
  error_code ignored;
  impl_->lowest().socket().close(ignored);
}

namespace {

// Connects (and shakes hands) within the deadline already set on `stream`'s lowest layer.
asio::awaitable<metrics::Result<void, metrics::Error>> connect_tcp(beast::tcp_stream& stream,
                                                                   const http_client::Target& target) {
  tcp::resolver resolver(stream.get_executor());
  auto [resolve_ec, results] = co_await resolver.async_resolve(target.host, target.port, kTuple);
  if (resolve_ec) co_return metrics::Err(metrics::Error("Unable to resolve " + target.host, io_error(resolve_ec)));
  // Tries the resolved addresses in turn until one accepts.
  auto [connect_ec, endpoint] = co_await stream.async_connect(results, kTuple);
  if (connect_ec) co_return metrics::Err(metrics::Error("Unable to connect to " + target.authority, io_error(connect_ec)));
  co_return metrics::Result<void, metrics::Error>{};
}

// Sends one request and reads its final answer, over either stream type. An error means that no
// complete response head arrived; `reusable` tells the caller whether the stream may carry another
// request.
template <class Stream>
asio::awaitable<metrics::Result<Response, metrics::Error>> exchange(Stream& stream, beast::flat_buffer& buffer,
                                                                    http::request<http::span_body<const char>>& request,
                                                                    bool& reusable) {
  // Cleared first, so that each early return leaves the stream marked as not reusable.
  reusable = false;
  auto [write_ec, written] = co_await http::async_write(stream, request, kTuple);
  if (write_ec) co_return metrics::Err(metrics::Error("Unable to write the request", io_error(write_ec)));
  std::optional<http::response_parser<http::string_body>> parser;
  unsigned status = 0;
  do {  // interim answers (100 Continue, 103 Early Hints) may precede the final one
    // A parser handles a single message, so each interim answer needs a new one, with its body
    // limit set again. The buffer carries over, as it may already hold the start of the next
    // answer. 101 ends the loop because no further HTTP/1.1 answer follows it.
    parser.emplace();
    parser->body_limit(kMaxResponseBody);
    auto [head_ec, head_n] = co_await http::async_read_header(stream, buffer, *parser, kTuple);
    if (head_ec) co_return metrics::Err(metrics::Error("Unable to read the response", io_error(head_ec)));
    status = parser->get().result_int();
  } while (status >= 100 && status < 200 && status != 101);
  Response response;
  response.status = status;
  if (auto it = parser->get().find(http::field::retry_after); it != parser->get().end()) {
    response.retry_after = std::string(it->value());
  }
  // An answer without a body, such as a 204, is complete after its head.
  bool whole = parser->is_done();
  if (!whole) {
    // A failure here is not returned as an error: the status and Retry-After are already known, so
    // the response goes back with the part of the body that arrived. It only rules out reusing the
    // connection.
    auto [body_ec, body_n] = co_await http::async_read(stream, buffer, *parser, kTuple);
    whole = !body_ec;
  }
  response.body = std::move(parser->get().body());
  if (response.body.size() > kMaxResponseBody) response.body.resize(kMaxResponseBody);
  // Unread bytes after a whole answer belong to no request, and the next exchange would take them
  // for its own answer.
  reusable = whole && parser->get().keep_alive() && buffer.size() == 0;
  co_return response;
}

}  // namespace

// `body` is held by value because the request only points into it, so this coroutine keeps the
// text alive until the exchange ends. Nothing is retried here.
asio::awaitable<metrics::Result<Response, metrics::Error>> PushClient::post(const Headers& headers,
                                                                           std::shared_ptr<const std::string> body) {
  // One point in time serves the connection, the handshake and the exchange: with a limit of 10 s,
  // a connection that took 4 s leaves 6 s for the rest.
  const auto deadline = metrics::system_clock()->monotonic_now() + limit_;
  auto timed_out = [&](metrics::Error cause) {
    return metrics::Err(metrics::Error(fmt::format("No answer from {} within {}", target_.authority, limit_text(limit_)),
                                       std::move(cause)));
  };
  // The peer may have closed the kept connection while it was idle; dropping it here makes the
  // block below open a new one.
  if (impl_->connected() && http_client::peer_closed(impl_->lowest().socket())) impl_->reset();
  if (!impl_->connected()) {
    const auto executor = co_await asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    stream.expires_at(deadline);
    auto connected = co_await connect_tcp(stream, target_);
    if (!connected) {
      if (metrics::system_clock()->monotonic_now() >= deadline) co_return timed_out(std::move(connected).error());
      co_return metrics::Err(std::move(connected).error());
    }
    if (impl_->tls) {
      // The deadline set on the TCP stream moves along with it and so bounds the handshake too.
      impl_->secure.emplace(std::move(stream), *impl_->tls);
      // SNI carries host names only, so an address literal is not sent.
      if (!is_ip_literal(target_.host)) {  // the server name (SNI), as SSL_set_tlsext_host_name sets it
        SSL_ctrl(impl_->secure->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(target_.host.c_str()));
      }
      // Must be set before the handshake. Verifying the chain alone would accept a valid
      // certificate issued for another host.
      impl_->secure->set_verify_callback(ssl::host_name_verification(target_.host));
      auto [hs_ec] = co_await impl_->secure->async_handshake(ssl::stream_base::client, kTuple);
      if (hs_ec) {
        // `secure` is already set at this point, and without the reset the next post would take
        // the failed stream for a connection.
        impl_->reset();
        if (hs_ec == beast::error::timeout) co_return timed_out(io_error(hs_ec));
        co_return metrics::Err(metrics::Error("TLS handshake with " + target_.authority + " failed", io_error(hs_ec)));
      }
    } else {
      impl_->plain.emplace(std::move(stream));
    }
  }
  // A kept connection had its deadline removed after the last exchange, so it needs this one.
  impl_->lowest().expires_at(deadline);
  http::request<http::span_body<const char>> request(http::verb::post, target_.path, 11);
  request.set(http::field::host, target_.authority);
  request.set(http::field::user_agent, "velmard");
  // set replaces a field of the same name, so the caller's headers can override the host and user
  // agent above, but not the content length, which is set after them.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = http::span_body<const char>::value_type(body->data(), body->size());
  request.content_length(body->size());
  bool reusable = false;
  // (Not one conditional expression: GCC 12 destroys a temporary twice when both of its arms
  // hold a co_await.)
  metrics::Result<Response, metrics::Error> result = metrics::Err(metrics::Error("no exchange"));
  if (impl_->secure) {
    result = co_await exchange(*impl_->secure, impl_->buffer, request, reusable);
  } else {
    result = co_await exchange(*impl_->plain, impl_->buffer, request, reusable);
  }
  // Past the deadline the failure is reported as a timeout, with the underlying error as its
  // cause.
  if (!result && metrics::system_clock()->monotonic_now() >= deadline) {
    impl_->reset();
    co_return timed_out(std::move(result).error());
  }
  if (reusable && impl_->connected()) {
    // The kept stream waits without a deadline until the next post sets its own.
    impl_->lowest().expires_never();
  } else {
    impl_->reset();
  }
  co_return result;
}

}  // namespace velmard::aggregator::backends::push
