/*
 * Drives a reconnection attempt as a state machine that each step() call pushes through as many
 * stages as the socket allows. Outgoing frames collect in out_ and leave through write_pending(),
 * while the reply gathers in in_ until a whole frame can be decoded; both survive between calls,
 * so a partial transfer resumes where it stopped. One deadline, set when an attempt starts, covers
 * its later stages too. Failures end in fail(), which returns the machine to waiting, so a helper
 * must return right after calling it.
 */
#include "reconnect.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include <ipc_spsc/protocol.h>

namespace ipc_spsc::client {

namespace {

// Appends, so a new frame queues behind bytes the socket has not taken yet.
void append_frame(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& body) {
  const auto header = protocol::send::frame_header(body.size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

// due_ is computed from backoff_, which must therefore stay declared before it. This uses up the
// 100 ms delay: the first failed attempt is followed by 200 ms, the seventh and later ones by 10
// s.
Reconnection::Reconnection(domain_socket::Address address, std::uint64_t version, std::chrono::milliseconds timeout,
                           Clock::time_point now, std::string why)
    : address_(std::move(address)),
      version_(version),
      timeout_(timeout),
      due_(now + backoff_.next()),
      last_failure_(std::move(why)) {}

std::optional<Connection> Reconnection::step(const std::vector<metrics::Meta>& names, Clock::time_point now) {
  if (stage_ == Stage::waiting) {
    if (now < due_) return std::nullopt;
    start_attempt(now);
  }
  if (stage_ == Stage::handshake && !read_reply(now)) return std::nullopt;
  // A name registered during settling sends the stage back: with 3 announced and 4 in names, only
  // the fourth is framed and sent.
  if (stage_ == Stage::settling && announced_ < names.size()) stage_ = Stage::announcing;
  if (stage_ == Stage::announcing && !announce(names, now)) return std::nullopt;
  if (stage_ == Stage::settling && !settled(now)) return std::nullopt;
  // Still waiting here when start_attempt() failed, since none of the checks above match that
  // stage.
  if (stage_ != Stage::settling) return std::nullopt;
  Connection ready{std::move(socket_), std::move(*queue_), std::move(*producer_)};
  queue_.reset();
  producer_.reset();
  stage_ = Stage::waiting;
  return ready;
}

void Reconnection::start_attempt(Clock::time_point now) {
  ++attempts_;
  // Half a reply or a partly sent frame of the previous attempt would garble the framing on the
  // new socket.
  in_.clear();
  out_.clear();
  out_done_ = 0;
  announced_ = 0;
  queue_.reset();
  producer_.reset();
  auto socket = domain_socket::connect_nonblocking(address_);
  if (!socket) return fail(socket.error().to_error().chain(), now);
  socket_ = std::move(*socket);
  append_frame(out_, protocol::encode_body(protocol::Hello{version_}));
  stage_ = Stage::handshake;
  due_ = now + timeout_;
  // Hello is a few bytes: a fresh socket takes it whole, or the attempt fails below.
  if (!write_pending(now)) return;
  if (out_done_ != out_.size()) fail("The collector did not take the `Hello` message", now);
}

void Reconnection::fail(std::string why, Clock::time_point now) {
  last_failure_ = std::move(why);
  ++failures_;
  socket_.reset();
  queue_.reset();
  producer_.reset();
  stage_ = Stage::waiting;
  due_ = now + backoff_.next();
}

// False means fail() has already run. True means only that no error occurred: a full socket leaves
// bytes behind, so callers compare out_done_ with out_.size().
bool Reconnection::write_pending(Clock::time_point now) {
  while (out_done_ < out_.size()) {
    // Without MSG_NOSIGNAL, a collector that has gone would raise SIGPIPE in the client's process.
    const ssize_t n = ::send(socket_.get(), out_.data() + out_done_, out_.size() - out_done_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_done_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    fail(metrics::system_error(errno).chain(), now);
    return false;
  }
  if (out_done_ == out_.size()) {
    out_.clear();
    out_done_ = 0;
  }
  return true;
}

bool Reconnection::read_reply(Clock::time_point now) {
  // Header first, then exactly the body it announces; nothing else is sent on this socket.
  for (;;) {
    std::size_t want = 4;
    if (in_.size() >= 4) {
      const std::uint32_t size = protocol::receive::body_size({in_[0], in_[1], in_[2], in_[3]});
      if (auto refused = protocol::receive::check_body_size("Reply", size)) {
        fail(refused->to_error().chain(), now);
        return false;
      }
      // For a 30-byte body, want goes from 4 to 34, and recv is asked for no more than is missing.
      want = 4 + size;
    }
    if (in_.size() == want && want > 4) break;
    std::uint8_t buffer[256];
    const ssize_t n = ::recv(socket_.get(), buffer, std::min(sizeof buffer, want - in_.size()), MSG_DONTWAIT);
    if (n > 0) {
      in_.insert(in_.end(), buffer, buffer + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The deadline counts only when nothing is left to read, so a reply that has already arrived
    // is still accepted late.
    if (n < 0 && errno == EAGAIN) {
      if (now >= due_) fail("The collector did not answer in time", now);
      return false;
    }
    if (n == 0 && in_.empty()) {
      fail(std::string(kRefusal), now);
    } else {
      fail(n == 0 ? std::string("The collector closed the connection during the handshake")
                  : metrics::system_error(errno).chain(),
           now);
    }
    return false;
  }
  auto reply = protocol::receive::decode_body<protocol::Reply>(std::vector<std::uint8_t>(in_.begin() + 4, in_.end()));
  if (!reply) {
    fail(reply.error().to_error().chain(), now);
    return false;
  }
  if (const auto* wrong = std::get_if<protocol::WrongVersion>(&*reply)) {
    fail("The collector supports protocol version " + std::to_string(wrong->supported_version) + " only", now);
    return false;
  }
  if (const auto* refused = std::get_if<protocol::Refused>(&*reply)) {
    fail("The collector refused the connection: " + refused->reason, now);
    return false;
  }
  // The other two alternatives returned above; std::get would throw for a new one left unhandled.
  auto queue = std::get<protocol::QueueCreated>(std::move(*reply));
  auto producer = mc_ring_buffer::open_queue(queue.name, queue.length, queue.batch_size);
  if (!producer) {
    fail(producer.error().to_error().chain(), now);
    return false;
  }
  queue_ = std::move(queue);
  producer_.emplace(std::move(*producer));
  stage_ = Stage::announcing;
  return true;
}

bool Reconnection::announce(const std::vector<metrics::Meta>& names, Clock::time_point now) {
  // announced_ counts names framed, not sent, so a call resumed after a full socket does not frame
  // them twice.
  for (; announced_ < names.size(); ++announced_) append_frame(out_, protocol::encode_body(names[announced_]));
  if (!write_pending(now)) return false;
  if (out_done_ < out_.size()) {
    if (now >= due_) fail("The collector did not read the names in time", now);
    return false;
  }
  stage_ = Stage::settling;
  return true;
}

bool Reconnection::settled(Clock::time_point now) {
  int pending = 0;
  // On a Unix socket this counts bytes the peer has not read, whereas an empty out_ shows only
  // that the kernel took them.
  if (::ioctl(socket_.get(), SIOCOUTQ, &pending) != 0) {
    fail(metrics::system_error(errno).chain(), now);
    return false;
  }
  if (pending == 0) return true;
  if (now >= due_) fail("The collector did not read the names in time", now);
  return false;
}

}  // namespace ipc_spsc::client
