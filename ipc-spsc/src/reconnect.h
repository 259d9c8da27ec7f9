#pragma once
// Reconnection: how a client finds its way back to a collector that went away, without ever
// waiting. It is advanced by step() from the client's flush() and maintain() and never
// blocks there: the socket is non-blocking, the handshake reads what has arrived so far, and
// the names are announced as the socket takes them.
//
//   waiting     back-off since the loss or the last failed attempt (100 ms doubling to 10 s)
//               (a collector whose backlog is full fails the connect at once: EAGAIN)
//   handshake   Hello sent, reading the Reply; abandoned after the client's time-out
//   announcing  queue mapped, every registered name being sent again
//   settling    until the collector has read the names (the socket's send queue is empty),
//               so records written from then on are not dropped as unknown ids
//
// A failed attempt goes back to waiting with the next delay. Owned by one Client, used from
// its thread only.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ipc_spsc/domain_socket.h>
#include <ipc_spsc/messages.h>
#include <mc_ring_buffer/producer.h>
#include <metrics/metric.h>
#include <metrics/owned_fd.h>

namespace ipc_spsc::client {

using Clock = std::chrono::steady_clock;

// What a collector that closes the connection before its Reply means.
inline constexpr std::string_view kRefusal =
    "The collector closed the connection without a `Reply`: it could not make a queue for this process "
    "(no space or no permission in /dev/shm, or too many clients; its log says which)";

// Delays between attempts: first, first * 2, ... up to and then staying at most.
class Backoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{100};
  static constexpr std::chrono::milliseconds kMost{10000};

  std::chrono::milliseconds next() noexcept {
    const auto delay = delay_;
    delay_ = std::min(delay_ * 2, kMost);
    return delay;
  }

 private:
  std::chrono::milliseconds delay_ = kFirst;
};

// A connection ready to carry records.
struct Connection {
  metrics::OwnedFd socket;
  protocol::QueueCreated queue;
  mc_ring_buffer::MmappedProducer producer;
};

class Reconnection {
 public:
  // The first attempt is made one back-off delay after `now`; `why` is what ended the last
  // connection (or failed the first attempt), last_failure() until an attempt fails.
  Reconnection(domain_socket::Address address, std::uint64_t version, std::chrono::milliseconds timeout,
               Clock::time_point now, std::string why = {});

  // Moves on as far as it can without waiting. `names` is every name registered so far (it
  // only grows between calls). Returns the connection once the names have been read.
  std::optional<Connection> step(const std::vector<metrics::Meta>& names, Clock::time_point now);

  // Attempts started and failed so far, and why the last one failed (or `why`).
  std::uint64_t attempts() const noexcept { return attempts_; }
  std::uint64_t failures() const noexcept { return failures_; }
  const std::string& last_failure() const noexcept { return last_failure_; }

 private:
  enum class Stage { waiting, handshake, announcing, settling };

  void start_attempt(Clock::time_point now);
  void fail(std::string why, Clock::time_point now);
  // Each returns false when the stage cannot go on now (it waits or failed).
  bool read_reply(Clock::time_point now);
  bool announce(const std::vector<metrics::Meta>& names, Clock::time_point now);
  bool settled(Clock::time_point now);
  bool write_pending(Clock::time_point now);

  domain_socket::Address address_;
  std::uint64_t version_;
  std::chrono::milliseconds timeout_;
  Backoff backoff_;
  Stage stage_ = Stage::waiting;
  Clock::time_point due_;  // waiting: next attempt; other stages: when the attempt is abandoned
  metrics::OwnedFd socket_;
  std::vector<std::uint8_t> in_;   // handshake: the bytes of the Reply so far
  std::vector<std::uint8_t> out_;  // bytes not yet taken by the socket
  std::size_t out_done_ = 0;
  std::size_t announced_ = 0;  // names encoded into out_ so far
  std::optional<protocol::QueueCreated> queue_;
  std::optional<mc_ring_buffer::MmappedProducer> producer_;
  std::uint64_t attempts_ = 0;
  std::uint64_t failures_ = 0;
  std::string last_failure_;
};

}  // namespace ipc_spsc::client
