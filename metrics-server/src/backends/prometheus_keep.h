#pragma once
// Keeping across a restart: at an orderly stop, once the linger is over, what the Prometheus
// endpoint has not served (and its running totals, when it keeps them) goes to a file in the
// cache directory; the next Prometheus backend that binds the same configured address takes
// it back before its first snapshot, so that its first scrape serves it, and removes the
// file. A restart then loses no snapshot a scraper has not read, and totals go on instead of
// starting again from 0. The format is prometheus_keep_file.h.
//
// The file is "prometheus-<address>.keep" in the cache directory (the aggregation section's
// cache_directory, its own or the collection section's, else $XDG_CACHE_HOME/velmard),
// written through write_file_durably (mode
// 0600). A file that cannot be read or decoded is logged, counted in
// _velmard.prometheus.keep_refused and set aside as "<file>.rejected"; one written for another
// address, or longer ago than the backend's idle rule (idle_intervals send intervals, after
// which its series would have gone anyway), is logged, counted and removed. Snapshots
// prepared under other exposition options are not revived (logged). None of this stops the
// backend; without a writable cache directory the stop says what it could not keep.
//
// The functions run on the backend thread, at init and at the stop.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <metrics/clock.h>

#include <metrics_server/backends/prometheus_series.h>
#include <metrics_server/daemon/config.h>

namespace velmard::aggregator::backends::prometheus {

class SnapshotStore;

// Keep files not revived (refused or too old) since the last tick; the tick reports them as
// _velmard.prometheus.keep_refused.
std::uint64_t take_keep_refusals() noexcept;

// Where one endpoint keeps what it holds.
struct KeepPlace {
  std::filesystem::path file;
  std::string address;
  Nanos max_age{};

  // From the backend's entry. None for an ephemeral port (the next process listens elsewhere)
  // or when no cache directory can be found (logged).
  static std::optional<KeepPlace> from(const PrometheusConfig& config);
};

// At init, before the first snapshot: takes what the file holds into `book` and `store`,
// then removes it (or sets it aside). Returns how many snapshots it revived.
std::size_t revive(const KeepPlace& place, SeriesBook& book, SnapshotStore& store, metrics::Clock& clock);

// At the stop, once no scrape will come (after lingering for `linger`): writes what `store`
// has not served and the book's running state (when it keeps totals) to the file, taking
// them from the store. False when something was left out (logged, with the cause).
bool keep(const KeepPlace& place, const SeriesBook& book, SnapshotStore& store, metrics::Clock& clock, Nanos linger);

}  // namespace velmard::aggregator::backends::prometheus
