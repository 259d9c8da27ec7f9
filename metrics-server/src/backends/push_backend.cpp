/*
 * Turns a push configuration into a running PushDelivery and ties that delivery's life to its
 * owner. start_delivery parses the URL, gathers the request headers (reading the secret files on
 * the way), creates the PushClient and hands both to PushDelivery::start; the first step that
 * fails ends the set-up with an InitError. PushSender then owns the delivery, feeds it batches and
 * stops it when it is destroyed or overwritten.
 */
#include "push_backend.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <utility>

#include <boost/beast/core/detail/base64.hpp>

#include <metrics_server/backends/http_client.h>

namespace velmard::aggregator::backends::push {
namespace {

std::chrono::milliseconds millis(Nanos n) { return std::chrono::duration_cast<std::chrono::milliseconds>(n); }

// encoded_size gives the padded length, 4 characters for each 3 bytes begun (5 bytes need 8), and
// the string is then cut to the count encode reports.
std::string base64(std::string_view text) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(text.size()), '\0');
  out.resize(b64::encode(out.data(), text.data(), text.size()));
  return out;
}

// A bearer token file takes precedence over basic authentication, which needs both its user name
// and its password file. With neither, no header is added and the call still succeeds.
metrics::Result<void, metrics::Error> add_auth(const PushConfig& config, Headers& headers) {
  if (config.bearer_token_file) {
    auto token = read_secret_file(*config.bearer_token_file);
    if (!token) return metrics::Err(std::move(token).error());
    headers.emplace_back("Authorization", "Bearer " + *token);
  } else if (config.basic_auth_username && config.basic_auth_password_file) {
    auto password = read_secret_file(*config.basic_auth_password_file);
    if (!password) return metrics::Err(std::move(password).error());
    headers.emplace_back("Authorization", "Basic " + base64(*config.basic_auth_username + ":" + *password));
  }
  return {};
}

}  // namespace

metrics::Result<std::string, metrics::Error> read_secret_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return metrics::Err(metrics::Error("Unable to read the secret file " + path, metrics::system_error(errno)));
  std::string text;
  std::getline(file, text);
  // getline removes only the line feed, so a file with CRLF line ends leaves a carriage return,
  // which the control character check below would reject.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) return metrics::Err(metrics::Error("The secret file " + path + " is empty"));
  // A line break or control character would let the file's content write further headers.
  for (const char c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, and UTF-8
    // text would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return metrics::Err(metrics::Error("The secret file " + path + " holds a control character"));
    }
  }
  return text;
}

metrics::Result<std::shared_ptr<PushDelivery>, InitError> start_delivery(boost::asio::any_io_executor executor,
                                                                         std::string kind, const PushConfig& config,
                                                                         Headers format,
                                                                         PushDelivery::AnswerCheck check) {
  auto fail = [&](metrics::Error cause) {
    return metrics::Err(InitError{metrics::Error("Unable to set up pushing", std::move(cause))});
  };
  auto target = http_client::parse_url(config.url);
  if (!target) return fail(std::move(target).error());
  Headers headers = std::move(format);
  if (auto auth = add_auth(config, headers); !auth) return fail(std::move(auth).error());
  // The configured headers go last: PushClient::post sets headers in order, so a later one
  // replaces an earlier one of the same name.
  for (const auto& header : config.headers) headers.push_back(header);
  TlsSettings tls{config.tls_ca_file, !config.tls_insecure_skip_verify};
  auto client = PushClient::create(std::move(*target), tls, millis(config.request_timeout));
  if (!client) return fail(std::move(client).error());
  RetrySettings retry{millis(config.retry_min_backoff), millis(config.retry_max_backoff)};
  // Made in a statement of its own because the call below moves from `kind`, and the order in
  // which arguments are evaluated is not fixed.
  auto counters = push_counters(kind);
  return PushDelivery::start(executor, std::move(kind), std::move(*client), std::move(headers),
                             static_cast<std::size_t>(config.backlog_bytes), retry, std::move(counters),
                             std::move(check));
}

PushSender& PushSender::operator=(PushSender&& other) noexcept {
  if (this != &other) {
    // The old delivery is stopped before its pointer is replaced; the self-assignment check keeps
    // a sender from stopping its own.
    if (delivery_) delivery_->stop();
    delivery_ = std::move(other.delivery_);
  }
  return *this;
}

PushSender::~PushSender() {
  // A moved-from sender holds no delivery and has nothing to stop.
  if (delivery_) delivery_->stop();
}

// Needs a delivery, so it must not be called on a moved-from sender; the same goes for finish.
void PushSender::queue(std::vector<Batch> batches, std::uint64_t skipped) {
  for (auto& batch : batches) delivery_->enqueue(std::move(batch));
  delivery_->count_dropped(skipped);
}

boost::asio::awaitable<void> PushSender::finish() { co_await delivery_->drain(kDrainLimit); }

}  // namespace velmard::aggregator::backends::push
