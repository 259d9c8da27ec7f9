#include "udp_sink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <metrics/datagram.h>
#include <metrics/log.h>
#include <metrics/owned_fd.h>
#include <metrics/rate_limited_log.h>
#include <metrics/thread.h>


namespace velmard::udp_sink {

std::string endpoint_text(const Endpoint& endpoint) {
  const auto address = endpoint.address();
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + string&&.
  std::string text;
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (address.is_v6()) {
    text.append("[").append(address.to_string()).append("]");
  } else {
    text.append(address.to_string());
  }
  return text.append(":").append(std::to_string(endpoint.port()));
}

std::string InitError::message() const {
  switch (kind) {
    case Kind::BindSocket:
      return "Unable to bind a UDP socket to the provided address: " + address;
    case Kind::SpawnProcessor:
      return "Unable to spawn a thread for a UDP processor";
  }
  return {};
}

std::string WriteOnceError::message() const {
  switch (kind) {
    case Kind::SerializedSize:
      return "Unable to compute the encoded size of a metric";
    case Kind::TooLong:
      return "Encoded metric is too long: " + std::to_string(length) + " bytes";
    case Kind::GreaterThanPayload:
      return "Max UDP payload size exceeded: " + std::to_string(frame_size) + " > " + std::to_string(payload);
    case Kind::SerializeInto:
      return "Unable to encode a metric";
  }
  return {};
}

std::string UdpSinkError::message() const {
  if (kind == Kind::CantSend && source) return source->message();
  return "The metric does not fit into an empty UDP datagram";
}

std::string FlushError::message() const {
  return "Unable to send a UDP frame (" + std::to_string(length) + " bytes) to " + address;
}

namespace {

metrics::Result<metrics::OwnedFd, InitError> bind_socket(const Endpoint& bind_address) {
  const auto fail = [&](int err) {
    return metrics::Err(InitError{InitError::Kind::BindSocket, endpoint_text(bind_address), metrics::system_error(err)});
  };
  const int fd = ::socket(bind_address.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errno);
  // Owned before bind is tried, so the descriptor is closed on the failure path too.
  metrics::OwnedFd socket(fd);
  if (::bind(fd, bind_address.data(), static_cast<socklen_t>(bind_address.size())) != 0) return fail(errno);
  return socket;
}

// One sender thread: its socket and the other ends of the page queues.
class UdpProcessor {
 public:
  UdpProcessor(metrics::OwnedFd socket, const Endpoint& remote, std::shared_ptr<SharedPages> shared,
               metrics::ClockPtr clock)
      : socket_(std::move(socket)), remote_address_(remote), remote_text_(endpoint_text(remote)),
        shared_(std::move(shared)), failure_log_(std::chrono::seconds(1), std::move(clock)) {}

  void run() {
    for (;;) {
      // Checked before each page, so after termination a sender finishes the datagram in hand and
      // leaves the rest of the queue unsent.
      if (stopping()) return;
      auto page = take_filled();
      if (!page) return;
      if (page->size() > 0) {
        send(*page);
      } else {
        SPDLOG_TRACE("Nothing to send");
      }
      // Returned only after the send, because wait_sent takes the number of pages in `free` as
      // proof that nothing is in flight.
      page->clear();
      (void)shared_->free.try_push(*page);  // a refused page is freed here
    }
  }

 private:
  // The acquire load pairs with the release store in stop().
  bool stopping() const noexcept { return shared_->termination.load(std::memory_order_acquire); }

  // The next filled page; nothing once termination is set. Yields first, then polls.
  std::optional<Page> take_filled() {
    unsigned attempts = 0;
    for (;;) {
      if (auto page = shared_->filled.try_pop()) return page;
      if (attempts < 10) {
        ++attempts;
        std::this_thread::yield();
      } else {
        shared_->sleep_for_page(SharedPages::kIdleSleep);
      }
      if (stopping()) return std::nullopt;
    }
  }

  void send(const Page& page) {
    // The destination is passed explicitly, so the call also works on a socket whose connect
    // failed in create.
    const ssize_t sent = ::sendto(socket_.get(), page.data(), page.size(), MSG_NOSIGNAL, remote_address_.data(),
                                  static_cast<socklen_t>(remote_address_.size()));
    if (sent < 0) report_failure(FlushError{remote_text_, page.size(), metrics::system_error(errno)});
  }

  // Counts every failure; logs the first and then at most one a second, saying how many the
  // limit held back.
  void report_failure(const FlushError& error) {
    // Counted ahead of the rate limit, so failures that are not logged still reach the total.
    UDP_SEND_FAILURES.fetch_add(1, std::memory_order_relaxed);
    METRICS_LOG_LIMITED(failure_log_, spdlog::level::warn, "Unable to send a UDP packet: {}", error.to_error().chain());
  }

  metrics::OwnedFd socket_;
  Endpoint remote_address_;
  std::string remote_text_;
  std::shared_ptr<SharedPages> shared_;
  metrics::RateLimitedLog failure_log_;
};

}  // namespace

void SharedPages::sleep_for_page(std::chrono::milliseconds timeout) {
  metrics::MutexLock lock(wake_mu);
  sleepers.fetch_add(1);
  // Pairs with the fence in wake_sender: either the sink sees this sleeper, or the look at
  // `filled` below sees its page.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  wake_cv.wait_for(lock, timeout, [&] { return filled.size_hint() > 0 || termination.load(); });
  sleepers.fetch_sub(1);
}

void SharedPages::wake_sender(bool all) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleepers.load() == 0) return;
  const metrics::MutexLock lock(wake_mu);
  if (all) {
    wake_cv.notify_all();
  } else {
    wake_cv.notify_one();
  }
}

UdpSyncSink::UdpSyncSink(std::shared_ptr<SharedPages> shared, std::size_t max_payload, metrics::ClockPtr clock,
                         std::chrono::milliseconds hand_over_wait)
    : shared_(std::move(shared)), page_(max_payload), max_payload_(max_payload), clock_(std::move(clock)),
      hand_over_wait_(hand_over_wait) {}

metrics::Result<UdpSyncSink, InitError> UdpSyncSink::create(const Endpoint& bind_address,
                                                            const Endpoint& remote_address, std::size_t max_payload,
                                                            std::size_t senders, metrics::ClockPtr clock,
                                                            std::chrono::milliseconds hand_over_wait) {
  // One page per sender, the spares, and one for page_. With 2 senders that is 23: 22 go into
  // `free` below and the constructor made the last. Both queues are created with the size of the
  // whole pool.
  const std::size_t pool = senders + kSparePages + 1;
  UdpSyncSink sink(std::make_shared<SharedPages>(pool), max_payload, std::move(clock), hand_over_wait);
  for (std::size_t i = 0; i + 1 < pool; ++i) (void)sink.shared_->free.try_push(Page(max_payload));
  sink.spare_pages_ = pool - 1;
  for (std::size_t i = 0; i < senders; ++i) {
    auto socket = bind_socket(bind_address);
    if (!socket) return metrics::Err(std::move(socket).error());  // `sink` stops the started senders
    // Connected, errors the aggregator's host reports (a closed port) reach the sender. A
    // destination that cannot be connected to is still sent to, unconnected.
    (void)::connect(socket->get(), remote_address.data(), static_cast<socklen_t>(remote_address.size()));
    // The thread's lambda keeps the processor alive, and the processor keeps the shared pages
    // alive, so neither depends on the sink's lifetime.
    auto processor = std::make_shared<UdpProcessor>(std::move(*socket), remote_address, sink.shared_, sink.clock_);
    auto thread = metrics::spawn_thread("udp-snd-" + std::to_string(i), [processor] { processor->run(); });
    if (!thread) return metrics::Err(InitError{InitError::Kind::SpawnProcessor, {}, std::move(thread).error()});
    // Detached: the thread ends by itself once termination is set.
  }
  return sink;
}

UdpSyncSink& UdpSyncSink::operator=(UdpSyncSink&& other) noexcept {
  if (this != &other) {
    // The senders of the old state must be told to end before shared_ is replaced; afterwards
    // nothing could reach their termination flag.
    stop();
    shared_ = std::move(other.shared_);
    page_ = std::move(other.page_);
    spare_pages_ = other.spare_pages_;
    max_payload_ = other.max_payload_;
    clock_ = std::move(other.clock_);
    hand_over_wait_ = other.hand_over_wait_;
    lost_frames_ = std::exchange(other.lost_frames_, 0);
    last_loss_report_ = other.last_loss_report_;
  }
  return *this;
}

UdpSyncSink::~UdpSyncSink() { stop(); }

void UdpSyncSink::stop() noexcept {
  // Null after a move or an earlier stop, which makes the destructor of a moved-from sink do
  // nothing.
  if (!shared_) return;
  if (lost_frames_ > 0) {  // not yet reported because of the once-per-second limit
    // Forgetting the last report lifts the limit, so the final count is logged now.
    last_loss_report_.reset();
    report_lost();
  }
  // Set before the wake-up, because the sleepers' predicate reads it; a sender woken earlier could
  // go back to sleep.
  shared_->termination.store(true, std::memory_order_release);
  shared_->wake_sender(true);
  shared_.reset();
}

// Separates a metric that can never be sent (an error) from one that only needs an empty page
// (DoesNotFit). With max_payload_ 1000 and 900 bytes in the page, a frame of 1200 is an error, one
// of 150 does not fit, and one of 100 fills the page exactly. Except for Written::Yes, the page
// stays unchanged.
metrics::Result<UdpSyncSink::Written, WriteOnceError> UdpSyncSink::write_item_once(
    const metrics::CollectedMetric& item) noexcept {
  const std::uint64_t name_length = item.name->size();
  if (!metrics::datagram::record_size_fits(name_length)) {
    return metrics::Err(WriteOnceError{WriteOnceError::Kind::TooLong, metrics::datagram::record_size(name_length), 0, 0});
  }
  const std::uint64_t frame_size = metrics::datagram::frame_size(name_length);
  if (frame_size > max_payload_) {
    return metrics::Err(WriteOnceError{WriteOnceError::Kind::GreaterThanPayload, 0, frame_size, max_payload_});
  }
  if (page_.size() + frame_size > max_payload_) return Written::DoesNotFit;
  page_.commit_frame(metrics::datagram::encode_frame(item, page_.rest()));
  return Written::Yes;
}

metrics::Result<void, UdpSinkError> UdpSyncSink::send(const metrics::CollectedMetric& item) {
  auto written = write_item_once(item);
  if (written && *written == Written::DoesNotFit) {
    // Leaves page_ empty whether the old page was handed over or dropped, so a frame within
    // max_payload_ has room on the second try.
    flush_impl();
    written = write_item_once(item);
    if (written && *written == Written::DoesNotFit) return metrics::Err(UdpSinkError{UdpSinkError::Kind::ItemTooBig, {}});
  }
  if (!written) return metrics::Err(UdpSinkError{UdpSinkError::Kind::CantSend, std::move(written).error()});
  return {};
}

// Reports success even if the page had to be dropped; such a loss shows only in the warning from
// report_lost.
metrics::Result<void, UdpSinkError> UdpSyncSink::flush() {
  flush_impl();
  return {};
}

// True means that each page was dealt with, not that it arrived: a page whose sendto failed comes
// back to `free` as well. The count is checked before the deadline, so a deadline already past
// still gets one look.
bool UdpSyncSink::wait_sent(std::chrono::steady_clock::time_point deadline) const {
  if (!shared_) return true;
  for (;;) {
    // A sender returns a page to `free` only after its datagram has gone.
    if (shared_->free.size_hint() >= spare_pages_) return true;
    if (clock_->monotonic_now() >= deadline) return false;
    shared_->wake_sender(true);
    clock_->sleep_for(std::chrono::milliseconds(1));
  }
}

// The senders return pages within one datagram send each once they run; waiting for one
// turns a burst that outgrows the page pool into a short pause of this thread instead of
// lost frames. Pending metrics wait in the receiver's channel, which drops and counts when
// it is full, so a stuck sender still cannot stall the collector for more than the bound.
std::optional<Page> UdpSyncSink::wait_for_free_page() noexcept {
  const auto deadline = clock_->monotonic_now() + hand_over_wait_;
  for (unsigned attempt = 0;; ++attempt) {
    shared_->wake_sender();
    if (attempt < 10) {
      std::this_thread::yield();
    } else {
      clock_->sleep_for(std::chrono::microseconds(20));
    }
    // Tried before the deadline is checked, so even a wait of zero makes one attempt after a
    // yield.
    if (auto page = shared_->free.try_pop()) return page;
    if (clock_->monotonic_now() >= deadline) return std::nullopt;
  }
}

void UdpSyncSink::flush_impl() noexcept {
  // Needs a live shared_: a moved-from sink must not send or flush.
  auto fresh = shared_->free.try_pop();
  if (!fresh) fresh = wait_for_free_page();
  if (fresh) {
    fresh->clear();
    // From here page_ is the empty page and *fresh the filled one. An empty page_ goes round as
    // well, and the sender skips it.
    std::swap(page_, *fresh);
    (void)shared_->filled.try_push(*fresh);  // a refused page is freed here
    shared_->wake_sender();
  } else {
    // Read before clear() resets the frame count; the buffer itself is kept and reused.
    note_lost(page_.frames());
    page_.clear();
  }
  // Also tried after a successful hand-over, so a count held back by the limit comes out once a
  // second has passed.
  if (lost_frames_ > 0) report_lost();
}

void UdpSyncSink::note_lost(std::size_t frames) noexcept { lost_frames_ += frames; }

void UdpSyncSink::report_lost() noexcept {
  const auto now = clock_->monotonic_now();
  // If 5 frames are lost and reported at 0 s and 7 more are lost at 0.4 s, the 7 stay in
  // lost_frames_ until the first hand-over at 1 s or later.
  if (last_loss_report_ && now - *last_loss_report_ < std::chrono::seconds(1)) return;
  SPDLOG_WARN("Lost {} metrics: no free UDP page, the senders can't keep up", lost_frames_);
  lost_frames_ = 0;
  last_loss_report_ = now;
}

}  // namespace velmard::udp_sink
