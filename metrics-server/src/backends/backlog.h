#pragma once
// Backlog: the snapshots a push backend (Graphite, Vector) has not delivered yet because its
// peer is down or refused them for now, kept in order and bounded in bytes, so that an
// outage of the peer leaves no hole once it returns. Beyond the bound the oldest go first,
// counted in the backend's BackendStats and logged at most once a minute with the key to
// raise. A backend that sends a snapshot in several requests (Vector) records here how many of
// the oldest snapshot's metrics its peer has accepted, so that the next attempt, by this
// instance or the next one, resumes after them instead of sending them twice. Owned by one
// backend thread, which keeps it across restarts of the backend.

#include <cstdint>
#include <deque>
#include <string>

#include <metrics_server/aggregator/snapshot.h>
#include <metrics_server/backends/snapshot_channel.h>

namespace velmard::aggregator::processing {

class Backlog {
 public:
  Backlog(std::uint64_t max_bytes, BackendStats& stats, std::string name)
      : max_bytes_(max_bytes), stats_(stats), name_(std::move(name)) {}
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  // Keeps `snapshot` last; the oldest go while the backlog is beyond its bound (the newest
  // always stays).
  void push(AggregatedTimestamp snapshot);
  bool empty() const noexcept { return kept_.empty(); }
  std::size_t size() const noexcept { return kept_.size(); }
  std::uint64_t bytes() const noexcept { return bytes_; }
  const AggregatedTimestamp& front() const { return kept_.front().snapshot; }
  // How many of the oldest snapshot's metrics, in order, its peer has accepted already.
  std::size_t& front_delivered() noexcept { return front_delivered_; }
  // The oldest went out (or was refused for good).
  void pop();
  // The backend thread ends with snapshots still kept: they are lost, counted and logged.
  void abandon();

 private:
  struct Kept {
    AggregatedTimestamp snapshot;
    std::uint64_t bytes;
  };
  const std::uint64_t max_bytes_;
  BackendStats& stats_;
  const std::string name_;
  std::deque<Kept> kept_;
  std::uint64_t bytes_ = 0;
  std::size_t front_delivered_ = 0;
};

}  // namespace velmard::aggregator::processing
