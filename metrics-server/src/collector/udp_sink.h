#pragma once
// UdpSyncSink: sends collected metrics to a remote aggregator in UDP datagrams.
//
// The owning thread (the collector's worker) encodes each metric straight into the current
// page, a preallocated buffer of `max_payload` bytes. A full page is handed over a lock-free
// queue to S detached sender threads ("udp-snd-<i>"), each with its own socket; they send
// every page as one datagram and return it through a second queue. S + 21 pages circulate;
// nothing is allocated per metric. When every spare page is waiting to be sent, a hand-over
// waits up to 10 ms for a sender to return one (the receiver's channel buffers meanwhile)
// and only then drops the page's frames, with a warning. Dropping the sink stops the senders.
//
// Each sender's socket is connected to the aggregator, so that an aggregator that is down
// (its port closed) shows as failed sends (ECONNREFUSED) instead of datagrams vanishing.
// A failed send loses its page; it is counted in UDP_SEND_FAILURES (reported by the worker
// as "_velmard.collector.send_failures") and logged at most once a second per sender, with
// the number of failures the limit held back. Sending goes on with the next page: once the
// aggregator is back its datagrams arrive again.
//
// Hot path: send (arithmetic size check and a few copies into the page).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include <metrics/clock.h>
#include <metrics/mutex.h>
#include <metrics/bounded_queue.h>
#include <metrics/collected_metric.h>
#include <metrics/error.h>
#include <metrics/result.h>

namespace velmard::udp_sink {

// Datagrams the system refused to send, since the collector's last internal report; the
// sender threads add, the report takes.
inline std::atomic<std::uint64_t> UDP_SEND_FAILURES{0};

using Endpoint = boost::asio::ip::udp::endpoint;

// "127.0.0.1:8125" or "[::1]:8125".
std::string endpoint_text(const Endpoint& endpoint);

struct InitError {
  enum class Kind { BindSocket, SpawnProcessor };
  Kind kind;
  std::string address;  // BindSocket: the bind address
  metrics::Error source;

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), source); }
};

struct WriteOnceError {
  enum class Kind { SerializedSize, TooLong, GreaterThanPayload, SerializeInto };
  Kind kind;
  std::uint64_t length = 0;      // TooLong: the encoded record size
  std::uint64_t frame_size = 0;  // GreaterThanPayload
  std::uint64_t payload = 0;     // GreaterThanPayload

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message()); }
};

// Error of UdpSyncSink::send. CantSend shows the text of the write error it carries.
struct UdpSinkError {
  enum class Kind { CantSend, ItemTooBig };
  Kind kind = Kind::CantSend;
  std::optional<WriteOnceError> source;

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message()); }
};

// A datagram the system refused to send.
struct FlushError {
  std::string address;
  std::size_t length = 0;
  metrics::Error source;

  std::string message() const;
  metrics::Error to_error() const { return metrics::Error(message(), source); }
};

// A datagram buffer of fixed capacity; moving it hands the bytes over without copying.
class Page {
 public:
  Page() = default;
  explicit Page(std::size_t capacity)
      : data_(std::make_unique<std::byte[]>(capacity)), capacity_(capacity) {}
  Page(Page&& other) noexcept { *this = std::move(other); }
  Page& operator=(Page&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    frames_ = std::exchange(other.frames_, 0);
    return *this;
  }

  const std::byte* data() const noexcept { return data_.get(); }
  // The unwritten rest of the page.
  std::span<std::byte> rest() noexcept { return {data_.get() + size_, capacity_ - size_}; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // Number of frames written since the page was last emptied.
  std::size_t frames() const noexcept { return frames_; }
  void commit_frame(std::size_t bytes) noexcept { size_ += bytes; ++frames_; }
  void clear() noexcept { size_ = 0; frames_ = 0; }

 private:
  std::unique_ptr<std::byte[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t frames_ = 0;
};

// What the sink and its sender threads share.
//
// A sender that found no page for 10 yields sleeps until the sink hands a page over or
// terminates, which wakes it (a lock and a system call per page, and only while a sender
// sleeps), so a burst after a quiet spell does not fill every spare page while the senders
// sleep, and an idle sender does not wake at all: kIdleSleep only bounds the sleep.
struct SharedPages {
  static constexpr std::chrono::milliseconds kIdleSleep{1000};

  explicit SharedPages(std::size_t capacity) : filled(capacity), free(capacity) {}

  // Sender side: waits up to `timeout` for a filled page or termination.
  void sleep_for_page(std::chrono::milliseconds timeout);
  // Sink side, after pushing a filled page (or setting termination).
  void wake_sender(bool all = false);

  metrics::BoundedQueue<Page> filled;
  metrics::BoundedQueue<Page> free;
  std::atomic<bool> termination{false};
  std::atomic<std::uint32_t> sleepers{0};
  // Guards no data: the wait's predicate reads the queue and the flag, which are lock-free;
  // holding it across the check and the notify is what keeps a wake-up from being lost.
  metrics::Mutex wake_mu;
  metrics::CondVar wake_cv;
};

class UdpSyncSink {
 public:
  using Error = UdpSinkError;

  // Spare pages beyond one per sender.
  static constexpr std::size_t kSparePages = 20;
  // How long a hand-over waits for a sender to return a page before it drops the frames.
  static constexpr std::chrono::milliseconds kHandOverWait{10};

  // Binds `senders` sockets to `bind_address` and starts one sender thread per socket.
  // REQUIRES: max_payload <= 65507. `clock` serves the rate limit of the loss warning and
  // the wait for a free page, which `hand_over_wait` bounds.
  static metrics::Result<UdpSyncSink, InitError> create(const Endpoint& bind_address, const Endpoint& remote_address,
                                                        std::size_t max_payload, std::size_t senders,
                                                        metrics::ClockPtr clock = metrics::system_clock(),
                                                        std::chrono::milliseconds hand_over_wait = kHandOverWait);

  UdpSyncSink(UdpSyncSink&& other) noexcept = default;
  UdpSyncSink& operator=(UdpSyncSink&& other) noexcept;
  UdpSyncSink(const UdpSyncSink&) = delete;
  UdpSyncSink& operator=(const UdpSyncSink&) = delete;
  // Stops the senders; frames in the current page are not sent.
  ~UdpSyncSink();

  // Appends one frame to the current page, handing the page over first when it is full.
  metrics::Result<void, Error> send(const metrics::CollectedMetric& item);
  // Hands the current page (even an empty one) to the senders.
  metrics::Result<void, Error> flush();
  // Waits until the senders have sent every page handed to them, or `deadline` passes; true
  // when they have. For an orderly stop, after flush(): dropping the sink ends the senders
  // whatever they still hold.
  bool wait_sent(std::chrono::steady_clock::time_point deadline) const;

  // Frames of the current page (for tests and diagnostics).
  std::size_t pending_frames() const noexcept { return page_.frames(); }
  std::size_t pending_bytes() const noexcept { return page_.size(); }

 private:
  enum class Written { Yes, DoesNotFit };

  UdpSyncSink(std::shared_ptr<SharedPages> shared, std::size_t max_payload, metrics::ClockPtr clock,
              std::chrono::milliseconds hand_over_wait);
  metrics::Result<Written, WriteOnceError> write_item_once(const metrics::CollectedMetric& item) noexcept;
  void flush_impl() noexcept;
  std::optional<Page> wait_for_free_page() noexcept;
  void note_lost(std::size_t frames) noexcept;
  void report_lost() noexcept;
  void stop() noexcept;

  std::shared_ptr<SharedPages> shared_;
  Page page_;
  std::size_t spare_pages_ = 0;  // pages beside page_: all in `free` once everything is sent
  std::size_t max_payload_ = 0;
  metrics::ClockPtr clock_;
  std::chrono::milliseconds hand_over_wait_ = kHandOverWait;
  // Frames dropped because no free page was there, not yet reported.
  std::uint64_t lost_frames_ = 0;
  std::optional<metrics::Clock::MonotonicTime> last_loss_report_;
};

}  // namespace velmard::udp_sink

namespace velmard {
using udp_sink::UdpSyncSink;
}  // namespace velmard
