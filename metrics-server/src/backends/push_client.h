#pragma once
// PushClient: the HTTP/1.1 client of the push backends (remote write, OTLP): one connection,
// plain TCP or TLS, kept open between requests while the server allows it.
//
// TLS verifies the server's certificate chain and host name by default, against the system's
// trust store or a configured CA file. Every request (connecting, the TLS handshake, writing,
// reading the answer) is bounded by one time limit, so a stalled receiver fails one attempt
// instead of holding the backend. Confined to its backend thread's event loop.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <metrics/error.h>
#include <metrics/result.h>

#include <metrics_server/backends/http_client.h>

namespace velmard::aggregator::backends::push {

struct TlsSettings {
  std::optional<std::string> ca_file;  // PEM; none: the system's trust store
  bool verify = true;                  // off only on explicit request (tls_insecure_skip_verify)
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  unsigned status = 0;
  std::string body;                        // at most kMaxResponseBody bytes of it
  std::optional<std::string> retry_after;  // the Retry-After header, as sent
};

inline constexpr std::size_t kMaxResponseBody = 64 * 1024;

class PushClient {
 public:
  // Fails when the CA file cannot be read or TLS cannot be set up.
  static metrics::Result<std::unique_ptr<PushClient>, metrics::Error> create(http_client::Target target,
                                                                             TlsSettings tls,
                                                                             std::chrono::milliseconds limit);
  ~PushClient();
  PushClient(const PushClient&) = delete;
  PushClient& operator=(const PushClient&) = delete;

  // Posts `body` with `headers` (Host and Content-Length are added); the answer, or what went
  // wrong on the way (the text names the limit when it was reached).
  boost::asio::awaitable<metrics::Result<Response, metrics::Error>> post(const Headers& headers,
                                                                         std::shared_ptr<const std::string> body);
  // Closes the connection's socket; an exchange in progress fails.
  void close() noexcept;

  const http_client::Target& target() const noexcept { return target_; }

 private:
  struct Impl;
  PushClient(http_client::Target target, std::chrono::milliseconds limit, std::unique_ptr<Impl> impl);

  http_client::Target target_;
  std::chrono::milliseconds limit_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmard::aggregator::backends::push
